// CPUs on Windows.
#include "os/cpus.hpp"

#include <windows.h>

namespace lumacut::os {

unsigned usable_cpus()
{
	DWORD_PTR process = 0, system = 0;
	unsigned n = 0;
	if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
		for (; process; process &= process - 1)
			++n;
	return n > 0 ? n : 1;
}

} // namespace lumacut::os
