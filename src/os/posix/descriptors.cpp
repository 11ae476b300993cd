// Disowned descriptors on POSIX. A path names descriptor N of this process
// when its folder is this process's /proc/self/fd (as /dev/fd is) and its
// final name is N, after its final links (/dev/stdin -> /proc/self/fd/0)
// are followed by their text; no descriptor is opened to find out.
#include "os/descriptors.hpp"
#include "os/posix/places.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

constexpr int kTracked = 1 << 16;
constexpr int kMaxLinks = 40;

// Descriptors open when lumacut-batch started; the others are its own.
bool inherited[kTracked];
std::atomic<bool> later_disowned{false};
bool standard_disowned[3];
std::atomic<bool> any_disowned{false};

bool disowned(long fd)
{
	if (fd < 0)
		return false;
	if (fd < 3 && standard_disowned[fd])
		return true;
	if (!later_disowned.load(std::memory_order_acquire))
		return false;
	return fd >= kTracked || !inherited[fd];
}

// The descriptor a final name in this process's descriptor folder is, or -1.
long descriptor_number(const char *folder, const char *name)
{
	char *end = nullptr;
	errno = 0;
	const long n = std::strtol(name, &end, 10);
	if (!*name || *end || errno != 0 || n < 0)
		return -1;
	struct stat here, ours;
	if (::stat(folder, &here) != 0)
		return -1;
	for (const char *own : {"/proc/self/fd", "/proc/thread-self/fd"})
		if (::stat(own, &ours) == 0 && same_inode(ours, here))
			return n;
	return -1;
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
	struct rlimit limit {};
	const rlim_t open_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
	const int upto = open_max < static_cast<rlim_t>(kTracked) ? static_cast<int>(open_max) : kTracked;
	for (int fd = 0; fd < upto; ++fd)
		inherited[fd] = ::fcntl(fd, F_GETFD) != -1;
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
			return disowned(fd);
		if (follow_final_link(text) != LinkStep::followed)
			return false;
	}
	return false;
}

} // namespace lumacut::os
