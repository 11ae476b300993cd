// Disowned descriptors on POSIX. A path leads through descriptor N of this
// process when it, or a folder on its way, is N in a descriptor folder on a
// proc file system (/proc/self/fd, /dev/fd, any thread's
// /proc/PID/task/TID/fd, another mount of proc) that leads to this
// process's table, after links (/dev/stdin -> /proc/self/fd/0) are followed
// by their text.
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
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The descriptor a final name is, or -1 where the folder is no proc file
// system's or the name no number.
long descriptor_number(const char *folder, const char *name)
{
	char *end = nullptr;
	errno = 0;
	const long n = std::strtol(name, &end, 10);
	if (!*name || *end || errno != 0 || n < 0)
		return -1;
	if (!on_file_system(folder, kProcSuperMagic))
		return -1;
	return n;
}

// Whether a descriptor folder on proc leads to this process's descriptors:
// a memory file made for the question, whose inode no other process holds,
// is found there under its number. Where none can be made the folder counts
// as this process's, so that a disowned number is never reached.
bool leads_here(const char *folder)
{
	const int probe = ::memfd_create("lumacut-probe", MFD_CLOEXEC);
	if (probe < 0)
		return true;
	char path[kPathMax];
	struct stat made, found;
	const int n = std::snprintf(path, sizeof path, "%s/%d", folder, probe);
	const bool here = n < 0 || static_cast<std::size_t>(n) >= sizeof path || ::fstat(probe, &made) != 0 ||
		(::stat(path, &found) == 0 && same_inode(made, found));
	::close(probe);
	return here;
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

namespace {

bool leads_through_disowned(const char *path, int &links_left);

// Whether the path's final name is a disowned descriptor, or a link whose
// text leads through one.
bool final_name_disowned(const char *path, int &links_left)
{
	char text[kPathMax], folder[kPathMax], name[kNameMax];
	if (!split_path(path, folder, name))
		return false;
	const long fd = descriptor_number(folder, name);
	if (fd >= 0)
		return disowned(fd) && leads_here(folder);
	std::memcpy(text, path, std::strlen(path) + 1);
	if (links_left <= 0 || follow_final_link(text) != LinkStep::followed)
		return false;
	--links_left;
	return leads_through_disowned(text, links_left);
}

// The path and every folder on the way to it, since a descriptor of a
// folder leads on (/dev/fd/3/p.csv, /dev/fd/3/../p.csv). Links are followed
// as far as the kernel would follow them: past that an open fails anyway.
bool leads_through_disowned(const char *path, int &links_left)
{
	char text[kPathMax];
	std::size_t n = std::strlen(path);
	if (n >= sizeof text)
		return false;
	std::memcpy(text, path, n + 1);
	while (n > 0) {
		if (final_name_disowned(text, links_left))
			return true;
		if (text[n - 1] == '/') {
			while (n > 1 && text[n - 1] == '/')
				text[--n] = '\0';
			if (n == 1)
				return false; // the root
			continue;
		}
		char *slash = std::strrchr(text, '/');
		if (!slash || slash == text)
			return false;
		*slash = '\0';
		n = static_cast<std::size_t>(slash - text);
	}
	return false;
}

} // namespace

bool names_disowned_descriptor(const char *path)
{
	if (!any_disowned.load(std::memory_order_acquire))
		return false;
	int links_left = kMaxLinks;
	return leads_through_disowned(path, links_left);
}

} // namespace lumacut::os
