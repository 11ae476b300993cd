// Windows has no per-process limit on handles that a batch could meet.
#include "os/limits.hpp"

namespace lumacut::os {

void raise_descriptor_limit() {}

std::size_t descriptor_limit()
{
	return 0;
}

std::size_t open_descriptors()
{
	return 0;
}

} // namespace lumacut::os
