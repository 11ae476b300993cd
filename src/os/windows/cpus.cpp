// CPUs on Windows: the affinity mask or every processor group's, cut down to the CPU rate cap of the
// job object the process runs in, which is how a Windows container is given
// a share of the machine (docker --cpus).
#include "os/cpus.hpp"

#include <cstdint>
#include <windows.h>

namespace lumacut::os {

namespace {

// The mask covers one processor group only: a process the user did not
// narrow (start /affinity) may use every group's processors, which a
// machine of more than 64 has.
unsigned affinity_cpus()
{
	DWORD_PTR process = 0, system = 0;
	unsigned n = 0;
	if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
		return 0;
	const bool narrowed = process != system;
	for (; process; process &= process - 1)
		++n;
	if (!narrowed) {
		const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
		if (all > n)
			n = all > kMaxCpus ? kMaxCpus : static_cast<unsigned>(all);
	}
	return n;
}

// The job's hard cap as CPUs, rounded up; 0 for a process in no job or in
// one whose rate is not capped. The rate counts hundredths of a percent of
// all the system's processors.
unsigned job_rate_cpus()
{
	JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
	if (!::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr))
		return 0;
	const DWORD capped = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
	if ((rate.ControlFlags & capped) != capped)
		return 0;
	const std::uint64_t share = std::uint64_t{rate.CpuRate} * ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
	const std::uint64_t cpus = (share + 9999) / 10000;
	return cpus > kMaxCpus ? kMaxCpus : static_cast<unsigned>(cpus);
}

} // namespace

unsigned usable_cpus()
{
	unsigned cpus = affinity_cpus();
	const unsigned cap = job_rate_cpus();
	if (cap > 0 && (cpus == 0 || cap < cpus))
		cpus = cap;
	return cpus < 1 ? 1 : cpus > kMaxCpus ? kMaxCpus : cpus;
}

} // namespace lumacut::os
