// Read-only maps of input files; internal to the loader.
#pragma once

#include "bitmap.hpp"

namespace lumacut {

// Maps the first `length` bytes of an open regular file, read-only. Null
// when the system refuses; the caller then reads the file instead. The map
// stays valid after the descriptor is closed.
BodyStorage map_file(int fd, std::size_t length);

} // namespace lumacut
