// Disowned descriptors on POSIX. A path leads through descriptor N of this
// process when it, or a folder on its way, is N in a descriptor folder on a
// proc file system (/proc/self/fd, /dev/fd, any thread's
// /proc/PID/task/TID/fd, another mount of proc) that leads to this
// process's table, on the way the kernel takes (/dev/stdin ->
// /proc/self/fd/0, a link to /dev/fd/3 used as a folder).
#include "os/descriptors.hpp"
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

// Whether a folder on proc is this process's descriptor folder: a memory
// file made for the question, whose inode no other process holds, is found
// there under its number. Where none can be made the folder counts as this
// process's, so that a disowned number is never reached.
bool leads_here(const char *folder)
{
	const int probe = ::memfd_create("lumacut-probe", MFD_CLOEXEC);
	if (probe < 0)
		return true;
	char path[kPathMax + 32];
	std::snprintf(path, sizeof path, "%s/%d", folder, probe);
	struct stat made, found;
	const bool here = ::fstat(probe, &made) != 0 || (::stat(path, &found) == 0 && same_inode(made, found));
	::close(probe);
	return here;
}

// Whether the kernel reaches the path without a magic link (/proc/PID/fd/N,
// cwd, root) on the way: only a path it reaches is sure. A missing name may
// be a descriptor number closed for now, which another job may take.
bool reached_without_magic_links(const char *path)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
	struct open_how how {};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_NO_MAGICLINKS;
	const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
	if (fd < 0)
		return false;
	::close(static_cast<int>(fd));
	return true;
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

// Whether a folder on proc, by its physical path, may hold descriptor
// links: one named fd (/proc/PID/fd, /proc/PID/task/TID/fd), or the working
// folder, whose name the path does not say. The numbered folders of
// processes are not.
bool is_descriptor_folder(const char *done)
{
	const char *slash = std::strrchr(done, '/');
	return done[0] == '\0' || std::strcmp(slash ? slash + 1 : done, "fd") == 0;
}

// A link's text that names no place: a pipe, socket or other object
// ("pipe:[7]"), or a file that is gone ("/tmp/x (deleted)").
bool names_no_place(const char *text, std::size_t n)
{
	static constexpr char kDeleted[] = " (deleted)";
	const std::size_t d = sizeof kDeleted - 1;
	if (text[0] != '/' && std::strchr(text, ':'))
		return true;
	return n >= d && std::memcmp(text + n - d, kDeleted, d) == 0;
}

// The path resolved as the kernel resolves it, a name at a time, by text
// alone (it holds no descriptor, so it works where every descriptor is
// taken): whether it passes through a disowned descriptor, as the file or
// as a folder on the way (/dev/fd/3/p.csv). `done` is the physical path so
// far, without links, so ".." is its parent.
bool walk_meets_disowned(const char *path)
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
		const long fd = in_proc && is_descriptor_folder(done) ? descriptor_number(name) : -1;
		if (fd >= 0 && disowned(fd) && leads_here(folder))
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
			return false;
		text[got] = '\0';
		// A descriptor's link that names no place leads to a file that is
		// no folder: nothing lies past it.
		if (in_proc && names_no_place(text, static_cast<std::size_t>(got)))
			return false;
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
	return !reached_without_magic_links(path) && walk_meets_disowned(path);
}

} // namespace lumacut::os
