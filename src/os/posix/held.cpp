// Held files on POSIX.
#include "os/held.hpp"
#include "os/posix/posix.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#include <sys/syscall.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

// Slots below held_count are filled and never change again, so readers scan them without a lock.
constexpr int kMaxHeld = 16;
FileId held[kMaxHeld];
std::atomic<int> held_count{0};
std::atomic<bool> streams{false};

bool is_held(const FileId &id)
{
	const int n = held_count.load(std::memory_order_acquire);
	for (int i = 0; i < n; ++i)
		if (held[i] == id)
			return true;
	return false;
}

} // namespace

void hold_file(Handle h)
{
	// Calls must not overlap: two that loaded the same count would fill the same slot.
	const int n = held_count.load(std::memory_order_relaxed);
	struct stat st;
	if (::fstat(fd_of(h), &st) != 0 || n == kMaxHeld || is_held(id_of(st)))
		return;
	if (!S_ISREG(st.st_mode))
		streams.store(true, std::memory_order_release);
	const FileId id = id_of(st);
	held[n] = id;
	// Published last: with 2 files held, slot 2 is written before the count becomes 3, and the
	// acquire load in is_held then sees it whole.
	held_count.store(n + 1, std::memory_order_release);
}

DescriptorPath descriptor_path(const char *path)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
	struct open_how how {};
	// O_PATH resolves the path without opening the file itself, so a pipe cannot make this wait.
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_NO_MAGICLINKS;
	const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
	if (fd >= 0) {
		::close(static_cast<int>(fd));
		return DescriptorPath::no;
	}
	switch (errno) {
	case ELOOP:
		return DescriptorPath::yes; // or more links than the kernel follows: opening fails too
	case ENOSYS:
	case EPERM:
	case EMFILE:
	case ENFILE:
	case ENOMEM:
	case EAGAIN:
		return DescriptorPath::unknown;
	default:
		return DescriptorPath::no; // missing, refused: the kernel stopped before any link of /proc
	}
#else
	(void)path;
	return DescriptorPath::unknown;
#endif
}

bool descriptor_paths_known()
{
	// "/" passes through no link, so any other answer means the kernel cannot tell; the first
	// answer is kept for the process.
	static const bool known = descriptor_path("/") == DescriptorPath::no;
	return known;
}

bool holds_streams()
{
	return streams.load(std::memory_order_acquire);
}

bool names_held_file(const char *path, const FileId &id)
{
	// An unknown answer counts as held; the table is asked first, which spares other files the
	// system call.
	return is_held(id) && descriptor_path(path) != DescriptorPath::no;
}

} // namespace lumacut::os
