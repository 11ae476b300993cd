// The clocks: a monotonic one, for timing what the tool chooses between,
// and the wall clock, for records a person reads.
#pragma once

#include <cstdint>

namespace lumacut::os {

// Nanoseconds from an arbitrary start; never goes back.
std::uint64_t monotonic_ns();

// Nanoseconds since 1970-01-01 UTC, as the system's clock says.
std::uint64_t wall_clock_ns();

} // namespace lumacut::os
