// Disowned descriptors on POSIX. A path leads through descriptor N of this
// process when it, or a folder on its way, is N in a descriptor folder on a
// proc file system (/proc/self/fd, /dev/fd, any thread's
// /proc/PID/task/TID/fd, another mount of proc) that leads to this
// process's table, on the way the kernel takes (/dev/stdin ->
// /proc/self/fd/0, a link to /dev/fd/3 used as a folder).
#include "os/descriptors.hpp"
#include "os/error.hpp"
#include "os/posix/places.hpp"
#include "os/posix/posix.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

constexpr int kTracked = 1 << 16;
constexpr int kMaxLinks = 40;

// Descriptors open when lumacut-batch started; the others are its own.
// Numbers beyond kTracked are rare: a few are kept apart, and past those
// every such number counts as inherited (the batch's own come lower).
bool inherited[kTracked];
int inherited_high[64];
std::size_t inherited_high_count = 0;
bool inherited_high_overflowed = false;
std::atomic<bool> later_disowned{false};
bool standard_disowned[3];
std::atomic<bool> any_disowned{false};

bool was_inherited(long fd)
{
	if (fd < kTracked)
		return inherited[fd];
	if (inherited_high_overflowed)
		return true;
	for (std::size_t i = 0; i < inherited_high_count; ++i)
		if (inherited_high[i] == fd)
			return true;
	return false;
}

bool disowned(long fd)
{
	if (fd < 3 && standard_disowned[fd])
		return true;
	return later_disowned.load(std::memory_order_acquire) && !was_inherited(fd);
}

void note_inherited(long fd)
{
	if (fd < kTracked)
		inherited[fd] = true;
	else if (inherited_high_count < std::size(inherited_high))
		inherited_high[inherited_high_count++] = static_cast<int>(fd);
	else
		inherited_high_overflowed = true;
}

// Every open descriptor, from the process's descriptor folder; false where
// there is none to list.
bool list_open_descriptors()
{
	DIR *folder = ::opendir("/proc/self/fd");
	if (!folder)
		return false;
	const int own = ::dirfd(folder);
	while (const dirent *entry = ::readdir(folder)) {
		char *end = nullptr;
		const long fd = std::strtol(entry->d_name, &end, 10);
		if (end != entry->d_name && *end == '\0' && fd >= 0 && fd != own)
			note_inherited(fd);
	}
	::closedir(folder);
	return true;
}

// The descriptor number a name in a proc folder stands for, or -1.
long descriptor_number(const char *name)
{
	char *end = nullptr;
	errno = 0;
	const long n = std::strtol(name, &end, 10);
	if (!*name || *end || errno != 0 || n < 0)
		return -1;
	return n;
}

// Whether a held folder on proc is this process's descriptor folder: a
// memory file made for the question, whose inode no other process holds,
// is found there under its number. Where none can be made the folder counts
// as this process's, so that a disowned number is never reached.
bool leads_here(int folder)
{
	const int probe = ::memfd_create("lumacut-probe", MFD_CLOEXEC);
	if (probe < 0)
		return true;
	char name[32];
	std::snprintf(name, sizeof name, "%d", probe);
	struct stat made, found;
	const bool here = ::fstat(probe, &made) != 0 ||
		(::fstatat(folder, name, &found, 0) == 0 && same_inode(made, found));
	::close(probe);
	return here;
}

bool held_on_proc(int folder)
{
	struct statfs fs;
	return ::fstatfs(folder, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

// Whether the kernel meets a magic link (/proc/PID/fd/N, cwd, root) on the
// way to the path: no is sure, yes may also mean it cannot say (no openat2,
// or no descriptor to spare).
bool meets_magic_link(const char *path)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
	struct open_how how {};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_NO_MAGICLINKS;
	const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
	if (fd >= 0) {
		::close(static_cast<int>(fd));
		return false;
	}
	// Missing, forbidden or too long on the way: the kernel stops there too,
	// before any magic link.
	return errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ENAMETOOLONG;
#else
	return true;
#endif
}

// A descriptor refused on the way: the path then names nothing for now,
// and the job is short of descriptors, to run again.
bool refused_on_the_way(int err)
{
	note_refused(err);
	return err == EMFILE || err == ENFILE;
}

// The path resolved as the kernel resolves it, one name at a time from a
// held folder: whether it passes through a disowned descriptor, as the
// file or as a folder on the way (/dev/fd/3/p.csv). Magic links are
// followed by the kernel, never by their text (which may be "pipe:[7]" or
// a name the file no longer has); other links by their text, at most as
// many as the kernel follows.
bool walk_meets_disowned(const char *path)
{
	char rest[2 * kPathMax];
	const std::size_t n = std::strlen(path);
	if (n >= kPathMax)
		return false; // the kernel refuses it too
	std::memcpy(rest, path, n + 1);
	int folder = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		return refused_on_the_way(errno);
	std::size_t at = 0;
	int links = 0;
	bool met = false;
	for (;;) {
		while (rest[at] == '/')
			++at;
		const std::size_t length = std::strcspn(rest + at, "/");
		if (length == 0 || length >= kNameMax)
			break;
		char name[kNameMax];
		std::memcpy(name, rest + at, length);
		name[length] = '\0';
		at += length;
		if (std::strcmp(name, ".") == 0)
			continue;
		const bool on_proc = held_on_proc(folder);
		const long fd = on_proc ? descriptor_number(name) : -1;
		if (fd >= 0 && disowned(fd) && leads_here(folder)) {
			met = true;
			break;
		}
		int next = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
		struct stat st;
		if (next < 0 || ::fstat(next, &st) != 0) {
			met = next < 0 && refused_on_the_way(errno);
			if (next >= 0)
				::close(next);
			break;
		}
		if (S_ISLNK(st.st_mode)) {
			::close(next);
			if (++links > kMaxLinks)
				break; // the kernel gives up here too
			if (on_proc) {
				next = ::openat(folder, name, O_PATH | O_CLOEXEC);
				if (next < 0) {
					met = refused_on_the_way(errno);
					break;
				}
			} else {
				char text[kPathMax], joined[sizeof rest];
				const ssize_t got = ::readlinkat(folder, name, text, sizeof text);
				if (got <= 0 || static_cast<std::size_t>(got) >= sizeof text)
					break;
				const int made = std::snprintf(joined, sizeof joined, "%.*s/%s", static_cast<int>(got), text, rest + at);
				if (made < 0 || static_cast<std::size_t>(made) >= sizeof joined) {
					met = true; // past what can be followed here: name nothing rather than guess
					break;
				}
				std::memcpy(rest, joined, static_cast<std::size_t>(made) + 1);
				at = 0;
				if (text[0] == '/') {
					next = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
					if (next < 0) {
						met = refused_on_the_way(errno);
						break;
					}
					::close(folder);
					folder = next;
				}
				continue;
			}
		}
		::close(folder);
		folder = next;
	}
	::close(folder);
	return met;
}

} // namespace

void disown_descriptor(int fd)
{
	if (fd >= 0 && fd < 3) {
		standard_disowned[fd] = true;
		any_disowned.store(true, std::memory_order_release);
	}
}

void disown_standard_input_if_list(Handle list)
{
	struct stat a, b;
	if (::fstat(fd_of(list), &a) == 0 && ::fstat(0, &b) == 0 && same_inode(a, b) && !S_ISREG(a.st_mode))
		disown_descriptor(0);
}

void disown_later_descriptors()
{
	if (!list_open_descriptors()) {
		struct rlimit limit {};
		const rlim_t open_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
		const int upto = open_max < static_cast<rlim_t>(kTracked) ? static_cast<int>(open_max) : kTracked;
		for (int fd = 0; fd < upto; ++fd)
			if (::fcntl(fd, F_GETFD) != -1)
				note_inherited(fd);
	}
	later_disowned.store(true, std::memory_order_release);
	any_disowned.store(true, std::memory_order_release);
}

bool names_disowned_descriptor(const char *path)
{
	if (!any_disowned.load(std::memory_order_acquire))
		return false;
	return meets_magic_link(path) && walk_meets_disowned(path);
}

} // namespace lumacut::os
