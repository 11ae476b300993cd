// CPUs on POSIX.
#include "os/cpus.hpp"

#include <cerrno>
#include <cstddef>
#include <sched.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

// The CPUs the affinity mask allows, 0 when it cannot be read. The kernel
// refuses (EINVAL) a set smaller than its own, which a machine with more
// than 1024 CPUs has, so the set grows until it fits.
unsigned affinity_cpus()
{
#ifdef CPU_ALLOC
	for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
		cpu_set_t *set = CPU_ALLOC(cpus);
		if (!set)
			return 0;
		const std::size_t size = CPU_ALLOC_SIZE(cpus);
		const bool read = ::sched_getaffinity(0, size, set) == 0;
		const int err = errno;
		const int count = read ? CPU_COUNT_S(size, set) : 0;
		CPU_FREE(set);
		if (read)
			return count > 0 ? static_cast<unsigned>(count) : 0;
		if (err != EINVAL)
			return 0;
	}
#endif
	return 0;
}

unsigned online_cpus()
{
	long n = ::sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? static_cast<unsigned>(n) : 0;
}

unsigned clamped(unsigned cpus)
{
	return cpus < 1 ? 1 : cpus > kMaxCpus ? kMaxCpus : cpus;
}

} // namespace

unsigned usable_cpus()
{
	unsigned cpus = affinity_cpus();
	return clamped(cpus > 0 ? cpus : online_cpus());
}

} // namespace lumacut::os
