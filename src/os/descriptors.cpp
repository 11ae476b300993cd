// Shortages this thread met, across the system edge.
#include "os/error.hpp"

#include <cerrno>

namespace lumacut::os {

namespace {

thread_local bool refused = false;

} // namespace

void note_refused(int err)
{
#ifdef EDQUOT
	if (err == EDQUOT)
		refused = true;
#endif
	if (err == EMFILE || err == ENFILE || err == ENOSPC)
		refused = true;
}

bool ran_short()
{
	const bool was = refused;
	refused = false;
	return was;
}

} // namespace lumacut::os
