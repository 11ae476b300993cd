// The clocks on POSIX: clock_gettime, answered in user space (the vDSO)
// on Linux.
#include "os/clock.hpp"

#include <time.h>

namespace lumacut::os {

std::uint64_t monotonic_ns()
{
	struct timespec now {};
	::clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t wall_clock_ns()
{
	struct timespec now {};
	::clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace lumacut::os
