// A monotonic clock, for timing what the tool chooses between.
#pragma once

#include <cstdint>

namespace lumacut::os {

// Nanoseconds from an arbitrary start; never goes back.
std::uint64_t monotonic_ns();

} // namespace lumacut::os
