// The monotonic clock on Windows: the performance counter.
#include "os/clock.hpp"

#include <windows.h>

namespace lumacut::os {

std::uint64_t monotonic_ns()
{
	static const std::uint64_t frequency = [] {
		LARGE_INTEGER f;
		::QueryPerformanceFrequency(&f);
		return static_cast<std::uint64_t>(f.QuadPart);
	}();
	LARGE_INTEGER now;
	::QueryPerformanceCounter(&now);
	const std::uint64_t ticks = static_cast<std::uint64_t>(now.QuadPart);
	return ticks / frequency * 1000000000u + ticks % frequency * 1000000000u / frequency;
}

} // namespace lumacut::os
