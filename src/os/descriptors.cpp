// Descriptors refused to this thread, across the system edge.
#include "os/error.hpp"

#include <cerrno>

namespace lumacut::os {

namespace {

thread_local bool refused = false;

} // namespace

void note_refused(int err)
{
	if (err == EMFILE || err == ENFILE)
		refused = true;
}

bool descriptors_ran_out()
{
	const bool was = refused;
	refused = false;
	return was;
}

} // namespace lumacut::os
