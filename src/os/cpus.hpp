// How many threads the process can usefully run.
#pragma once

namespace lumacut::os {

// The most CPUs a count here reports: lumacut-batch runs at most this many
// threads.
inline constexpr unsigned kMaxCpus = 1024;

// The CPUs this process may run on, per its affinity; 1 to kMaxCpus.
unsigned usable_cpus();

} // namespace lumacut::os
