// The descriptor limit from getrlimit, and the descriptors held counted in
// /proc/self/fd.
#include "os/limits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace lumacut::os {

void raise_descriptor_limit()
{
	struct rlimit limit {};
	if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
		return;
	const rlim_t soft = limit.rlim_cur;
	limit.rlim_cur = limit.rlim_max;
	if (::setrlimit(RLIMIT_NOFILE, &limit) == 0 || limit.rlim_max != RLIM_INFINITY)
		return;
	// An unlimited hard limit is more than Linux allows (fs.nr_open): the
	// most a soft limit may be there is the system's own open maximum.
	const long most = ::sysconf(_SC_OPEN_MAX);
	limit.rlim_cur = most > 0 && static_cast<rlim_t>(most) > soft ? static_cast<rlim_t>(most) : soft;
	::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t descriptor_limit()
{
	struct rlimit limit {};
	if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
		return 0;
	return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_descriptors()
{
	// The folder of this process's descriptors lists them, its own among
	// them; without it, each number up to the limit is asked.
	if (DIR *folder = ::opendir("/proc/self/fd")) {
		std::size_t count = 0;
		while (const dirent *entry = ::readdir(folder))
			count += entry->d_name[0] != '.';
		::closedir(folder);
		return count > 0 ? count - 1 : 0;
	}
	const std::size_t limit = descriptor_limit();
	const std::size_t asked = limit == 0 || limit > 65536 ? 65536 : limit;
	std::size_t count = 0;
	for (std::size_t fd = 0; fd < asked; ++fd)
		count += ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
	return count;
}

} // namespace lumacut::os
