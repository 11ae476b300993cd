// Disowned descriptors on POSIX. A path leads through descriptor N of this
// process when it, or a folder on its way, is N in a descriptor folder on a
// proc file system (/proc/self/fd, /dev/fd, any thread's
// /proc/PID/task/TID/fd, another mount of proc) that leads to this
// process's table, on the way the kernel takes (/dev/stdin ->
// /proc/self/fd/0, a link to /dev/fd/3 used as a folder).
#include "os/descriptors.hpp"
#include "os/shortage.hpp"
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
#include <sys/syscall.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

constexpr int kTracked = 1 << 16;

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

// Every open descriptor, from the process's descriptor folder; false where
// there is none to list.
bool list_open_descriptors()
{
	DIR *folder = ::opendir("/proc/self/fd");
	if (!folder)
		return false;
	const int own = ::dirfd(folder);
	while (const dirent *entry = ::readdir(folder)) {
		const long fd = descriptor_number(entry->d_name);
		if (fd >= 0 && fd != own)
			note_inherited(fd);
	}
	::closedir(folder);
	return true;
}

// Whether a folder on proc is this process's descriptor folder, or the
// fdinfo folder beside it: a memory file made for the question, whose inode
// no other process holds, is found there under its number (for fdinfo, in
// the fd folder beside it). With no descriptor free for the probe, the path
// names nothing for now and the job is short of descriptors, to run again.
bool leads_here(int at, const char *folder)
{
	const int probe = ::memfd_create("lumacut-probe", MFD_CLOEXEC);
	if (probe < 0) {
		note_refused(errno);
		return true;
	}
	const char *slash = *folder ? "/" : "";
	char here_path[kPathMax + 32], beside_path[kPathMax + 40];
	std::snprintf(here_path, sizeof here_path, "%s%s%d", folder, slash, probe);
	std::snprintf(beside_path, sizeof beside_path, "%s%s../fd/%d", folder, slash, probe);
	struct stat made, found;
	const bool here = ::fstat(probe, &made) == 0 &&
		((::fstatat(at, here_path, &found, 0) == 0 && same_inode(made, found)) ||
			(::fstatat(at, beside_path, &found, 0) == 0 && same_inode(made, found)));
	::close(probe);
	return here;
}

// Whether the kernel reaches the path without a magic link (/proc/PID/fd/N,
// cwd, root) on the way, at a file outside proc: only a path it reaches is
// sure (a missing name may be a descriptor number closed for now, which
// another job may take), and a file on proc may be a descriptor's fdinfo.
bool reached_without_magic_links(const char *path)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
	struct open_how how {};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_NO_MAGICLINKS;
	const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
	if (fd < 0)
		return false;
	const bool outside_proc = !held_on_file_system(static_cast<int>(fd), kProcSuperMagic);
	::close(static_cast<int>(fd));
	return outside_proc;
#else
	(void)path;
	return false;
#endif
}

// What is left of a path to resolve: its own text, then the texts of the
// links met on the way, each in front of what was left. Kept in a buffer on
// the stack while it fits, as a path nearly always does, and on the heap
// for links nested as deep as the kernel follows them.
class Remaining {
public:
	// A path shorter than kPathMax.
	explicit Remaining(const char *path) : length_(std::strlen(path))
	{
		std::memcpy(small_, path, length_ + 1);
	}
	~Remaining()
	{
		if (text_ != small_)
			delete[] text_;
	}
	Remaining(const Remaining &) = delete;
	Remaining &operator=(const Remaining &) = delete;

	// The next name: false at the end, or where a name is longer than a
	// name may be (the kernel stops there too).
	bool next(char (&name)[kNameMax])
	{
		while (at_ < length_ && text_[at_] == '/')
			++at_;
		const std::size_t n = std::strcspn(text_ + at_, "/");
		if (n == 0 || n >= kNameMax)
			return false;
		std::memcpy(name, text_ + at_, n);
		name[n] = '\0';
		at_ += n;
		return true;
	}

	bool more() const
	{
		return text_[at_ + std::strspn(text_ + at_, "/")] != '\0';
	}

	// Puts a link's text in front of what is left; false without room.
	bool push(const char *link, std::size_t n)
	{
		const std::size_t tail = length_ - at_, need = n + 1 + tail + 1;
		char *into = text_;
		if (need > capacity_) {
			if (text_ != small_ || need > kDeep)
				return false;
			into = new (std::nothrow) char[kDeep];
			if (!into)
				return false;
			capacity_ = kDeep;
		}
		std::memmove(into + n + 1, text_ + at_, tail + 1);
		std::memcpy(into, link, n);
		into[n] = '/';
		text_ = into;
		length_ = n + 1 + tail;
		at_ = 0;
		return true;
	}

private:
	static constexpr std::size_t kDeep = (kMaxLinks + 1) * kPathMax + 2;
	char small_[2 * kPathMax];
	char *text_ = small_;
	std::size_t capacity_ = sizeof small_, length_, at_ = 0;
};

// Whether a proc link's text, read from its folder, leads to the file the
// kernel reaches through the link itself: not for a pipe ("pipe:[7]"), a
// file that is gone, or a folder moved or covered since.
bool text_leads_to(const char *link, const char *folder, const char *text)
{
	char path[kPathMax];
	const int n = text[0] == '/' ? std::snprintf(path, sizeof path, "%s", text)
				     : std::snprintf(path, sizeof path, "%s/%s", folder, text);
	struct stat reached, by_text;
	return n > 0 && static_cast<std::size_t>(n) < sizeof path && ::stat(link, &reached) == 0 &&
		::stat(path, &by_text) == 0 && same_inode(reached, by_text);
}

enum class Walk { clear, met, short_of_descriptors };

// The path resolved as the kernel resolves it, one name at a time from a
// held folder: whether it passes through a disowned descriptor, as the
// file or as a folder on the way (/dev/fd/3/p.csv). Magic links are
// followed by the kernel, never by their text (which may be "pipe:[7]", or
// a name the folder no longer has); other links by their text, at most as
// many as the kernel follows.
Walk walk_held(const char *path)
{
	if (std::strlen(path) >= kPathMax)
		return Walk::clear; // the kernel refuses it too
	Remaining rest(path);
	int folder = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (folder < 0)
		return is_descriptor_shortage(errno) ? Walk::short_of_descriptors : Walk::clear;
	int links = 0;
	Walk result = Walk::clear;
	char name[kNameMax];
	while (rest.next(name)) {
		if (std::strcmp(name, ".") == 0)
			continue;
		const bool on_proc = held_on_file_system(folder, kProcSuperMagic);
		// Any folder on proc may be a descriptor folder, by whatever name
		// it was reached (a bind mount, another mount of proc).
		const long fd = on_proc ? descriptor_number(name) : -1;
		if (fd >= 0 && disowned(fd) && leads_here(folder, "")) {
			result = Walk::met;
			break;
		}
		int next = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
		struct stat st;
		if (next < 0 || ::fstat(next, &st) != 0) {
			if (next < 0 && is_descriptor_shortage(errno))
				result = Walk::short_of_descriptors;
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
					if (is_descriptor_shortage(errno))
						result = Walk::short_of_descriptors;
					break;
				}
			} else {
				char text[kPathMax];
				const ssize_t got = ::readlinkat(folder, name, text, sizeof text - 1);
				if (got <= 0)
					break;
				if (!rest.push(text, static_cast<std::size_t>(got))) {
					result = Walk::met; // deeper than the kernel follows: name nothing rather than guess
					break;
				}
				if (text[0] == '/') {
					next = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
					if (next < 0) {
						result = is_descriptor_shortage(errno) ? Walk::short_of_descriptors : Walk::clear;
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
	return result;
}

// The same walk by text alone, for when no descriptor is to be had: lstat
// and readlink on the physical path so far (`done`, without links, so ".."
// is its parent). A proc link's text is followed only where it leads to
// the very file the kernel reaches through the link (a folder may have
// moved, be covered by a mount, or be named "x (deleted)"); where it does
// not, a way that goes on past the link names nothing rather than being
// cleared on a guess.
bool walk_text(const char *path)
{
	if (std::strlen(path) >= kPathMax)
		return false; // the kernel refuses it too
	Remaining rest(path);
	char done[kPathMax];
	std::strcpy(done, path[0] == '/' ? "/" : "");
	int links = 0;
	char name[kNameMax];
	while (rest.next(name)) {
		if (std::strcmp(name, ".") == 0)
			continue;
		const std::size_t have = std::strlen(done);
		if (std::strcmp(name, "..") == 0) {
			char *slash = std::strrchr(done, '/');
			if (have == 0 || std::strcmp(slash ? slash + 1 : done, "..") == 0)
				std::strcat(done, have == 0 ? ".." : "/..");
			else if (slash)
				*(slash == done ? slash + 1 : slash) = '\0';
			else
				done[0] = '\0';
			continue;
		}
		const char *folder = have == 0 ? "." : done;
		const bool in_proc = on_file_system(folder, kProcSuperMagic);
		const long fd = in_proc ? descriptor_number(name) : -1;
		if (fd >= 0 && disowned(fd) && leads_here(AT_FDCWD, folder))
			return true;
		char candidate[kPathMax];
		const int made = std::snprintf(candidate, sizeof candidate, "%s%s%s", done,
			have == 0 || done[have - 1] == '/' ? "" : "/", name);
		if (made < 0 || static_cast<std::size_t>(made) >= sizeof candidate)
			return true; // deeper than a path can say: name nothing rather than guess
		struct stat st;
		if (::lstat(candidate, &st) != 0)
			return false; // the kernel stops here too
		if (!S_ISLNK(st.st_mode)) {
			std::memcpy(done, candidate, static_cast<std::size_t>(made) + 1);
			continue;
		}
		if (++links > kMaxLinks)
			return false; // and here
		char text[kPathMax];
		const ssize_t got = ::readlink(candidate, text, sizeof text - 1);
		if (got <= 0)
			return in_proc && rest.more();
		text[got] = '\0';
		if (in_proc && !text_leads_to(candidate, folder, text))
			return rest.more();
		if (!rest.push(text, static_cast<std::size_t>(got)))
			return true;
		if (text[0] == '/')
			std::strcpy(done, "/");
	}
	return false;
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
	if (reached_without_magic_links(path))
		return false;
	switch (walk_held(path)) {
	case Walk::clear:
		return false;
	case Walk::met:
		return true;
	case Walk::short_of_descriptors:
		break;
	}
	return walk_text(path);
}

} // namespace lumacut::os
