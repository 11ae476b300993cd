// How many threads the process can usefully run.
#pragma once

namespace lumacut::os {

// The CPUs this process may run on, per its affinity; at least 1.
unsigned usable_cpus();

} // namespace lumacut::os
