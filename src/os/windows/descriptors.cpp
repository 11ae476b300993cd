// Disowned descriptors on Windows: its paths do not name descriptors.
#include "os/descriptors.hpp"

namespace lumacut::os {

void disown_descriptor(int) {}

void disown_standard_input_if_list(Handle) {}

void disown_later_descriptors() {}

bool names_disowned_descriptor(const char *)
{
	return false;
}

} // namespace lumacut::os
