// The clocks on Windows: the performance counter, and the system time.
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

std::uint64_t wall_clock_ns()
{
	// 100-nanosecond ticks since 1601-01-01, 11644473600 s before 1970.
	constexpr std::uint64_t kTicksTo1970 = 116444736000000000u;
	FILETIME now;
	::GetSystemTimePreciseAsFileTime(&now);
	const std::uint64_t ticks = std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
	return ticks < kTicksTo1970 ? 0 : (ticks - kTicksTo1970) * 100;
}

} // namespace lumacut::os
