// The run's own descriptors on POSIX stay above the numbers its paths name.
#include "os/descriptors.hpp"
#include "os/posix/descriptors.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

// 0 while no path names a number: then no descriptor costs a second call.
std::atomic<int> floor_number{0};

bool part_is_fd(const char *part, std::size_t n)
{
	return n == 2 && part[0] == 'f' && part[1] == 'd';
}

// Whether the working folder is a descriptor folder (/proc/self/fd), asked
// once, and only of a relative path that starts with a number: the run
// never changes its working folder.
bool in_descriptor_folder()
{
	static const bool in = [] {
		char folder[4096];
		if (!::getcwd(folder, sizeof folder))
			return false;
		const char *last = std::strrchr(folder, '/');
		return last && part_is_fd(last + 1, std::strlen(last + 1));
	}();
	return in;
}

// The highest number the path names as a descriptor, or -1 for none: a
// part of digits alone right after a part named fd, where /dev/fd and
// /proc show descriptors. Only such numbers are asked about, so a folder
// named 2024 costs nothing. Digits past what a descriptor number can be
// count as the largest.
long long highest_named(const char *path)
{
	long long highest = -1;
	bool after_fd = false, first = *path != '/';
	for (const char *part = path; *part;) {
		const char *end = part;
		long long n = 0;
		while (*end >= '0' && *end <= '9') {
			n = std::min<long long>(n * 10 + (*end - '0'), INT_MAX);
			++end;
		}
		const bool digits = end != part && (*end == '/' || *end == '\0');
		if (digits && (after_fd || (first && in_descriptor_folder())))
			highest = std::max(highest, n);
		while (*end && *end != '/')
			++end;
		after_fd = part_is_fd(part, static_cast<std::size_t>(end - part));
		first = false;
		while (*end == '/')
			++end;
		part = end;
	}
	return highest;
}

} // namespace

void keep_clear_of(std::span<const char *const> paths)
{
	long long highest = -1;
	for (const char *path : paths)
		if (path)
			highest = std::max(highest, highest_named(path));
	if (highest < floor_number.load(std::memory_order_relaxed) || highest >= INT_MAX)
		return;
	// A number at or past the limit is one the kernel never gives this
	// process.
	struct rlimit limit {};
	if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
		static_cast<rlim_t>(highest) >= limit.rlim_cur)
		return;
	const int wanted = static_cast<int>(highest) + 1;
	int now = floor_number.load(std::memory_order_relaxed);
	while (now < wanted && !floor_number.compare_exchange_weak(now, wanted, std::memory_order_relaxed)) {
	}
}

int clear_of_named(int fd)
{
	const int floor = floor_number.load(std::memory_order_relaxed);
	if (fd < 0 || fd >= floor)
		return fd;
	const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
	if (moved < 0)
		return fd;
	::close(fd);
	return moved;
}

} // namespace lumacut::os
