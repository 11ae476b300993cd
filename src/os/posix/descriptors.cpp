// Disowned descriptors on POSIX. A path names descriptor N of this process
// when its folder is a descriptor folder on a proc file system (/proc/self/fd,
// /dev/fd, any thread's /proc/PID/task/TID/fd, another mount of proc) that
// leads to this process's table, and its final name is N, after its final
// links (/dev/stdin -> /proc/self/fd/0) are followed by their text.
#include "os/descriptors.hpp"
#include "os/posix/places.hpp"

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
#include <sys/statfs.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

constexpr int kTracked = 1 << 16;
constexpr int kMaxLinks = 40;

// Descriptors open when lumacut-batch started; the others are its own.
// Numbers beyond kTracked are rare: a few are kept apart.
bool inherited[kTracked];
int inherited_high[64];
std::size_t inherited_high_count = 0;
std::atomic<bool> later_disowned{false};
bool standard_disowned[3];
std::atomic<bool> any_disowned{false};

bool was_inherited(long fd)
{
	if (fd < kTracked)
		return inherited[fd];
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
	struct statfs fs;
	if (::statfs(folder, &fs) != 0 || fs.f_type != kProcSuperMagic)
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
	char text[kPathMax];
	const std::size_t n = std::strlen(path);
	if (n >= sizeof text)
		return false;
	std::memcpy(text, path, n + 1);
	for (int depth = 0; depth < kMaxLinks; ++depth) {
		char folder[kPathMax], name[kNameMax];
		if (!split_path(text, folder, name))
			return false;
		const long fd = descriptor_number(folder, name);
		if (fd >= 0)
			return disowned(fd) && leads_here(folder);
		if (follow_final_link(text) != LinkStep::followed)
			return false;
	}
	return false;
}

} // namespace lumacut::os
