// The process's descriptor limit, and how many descriptors it holds.
#pragma once

#include <cstddef>

namespace lumacut::os {

// Raises the soft limit on open descriptors to the hard one. Nothing here
// uses select(), whose sets stop at 1024, so a higher limit is safe.
void raise_descriptor_limit();

// The soft limit on open descriptors; 0 where there is none or it is not
// known.
std::size_t descriptor_limit();

// The descriptors open now.
std::size_t open_descriptors();

} // namespace lumacut::os
