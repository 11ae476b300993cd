// The threads lumacut-batch starts.
#pragma once

namespace lumacut::os {

// Threads started from now on get a stack sized for a cut (about 1 MiB)
// rather than the system's default (8 MiB on Linux), and share one heap
// instead of reserving a 64 MiB arena each, so that an address-space limit
// is spent on jobs, not on reservations. Call before any thread starts.
void prepare_for_threads();

// Places the calling worker, the `index`-th, on a processor group of its
// own turn where the machine has several (Windows before 11 keeps a
// process's threads in one group otherwise); nothing where it has one.
void place_worker(unsigned index);

} // namespace lumacut::os
