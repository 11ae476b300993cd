// CPUs on POSIX.
#include "os/cpus.hpp"

#include <sched.h>
#include <unistd.h>

namespace lumacut::os {

unsigned usable_cpus()
{
#ifdef CPU_COUNT
	cpu_set_t set;
	if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return static_cast<unsigned>(CPU_COUNT(&set));
#endif
	long n = ::sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? static_cast<unsigned>(n) : 1;
}

} // namespace lumacut::os
