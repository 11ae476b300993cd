// Threads on Windows: stacks reserved, not committed, so a default stack
// costs little; workers dealt round the processor groups.
#include "os/threads.hpp"

#include <windows.h>

namespace lumacut::os {

void prepare_for_threads() {}

void place_worker(unsigned index)
{
	const WORD groups = ::GetActiveProcessorGroupCount();
	if (groups <= 1)
		return;
	GROUP_AFFINITY affinity {};
	affinity.Group = static_cast<WORD>(index % groups);
	const DWORD in_group = ::GetActiveProcessorCount(affinity.Group);
	affinity.Mask = in_group >= 64 ? ~KAFFINITY{0} : (KAFFINITY{1} << in_group) - 1;
	::SetThreadGroupAffinity(::GetCurrentThread(), &affinity, nullptr);
}

} // namespace lumacut::os
