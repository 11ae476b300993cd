// Shortages this thread met, across the system edge.
#include "os/shortage.hpp"

#include <cerrno>

namespace lumacut::os {

namespace {

thread_local bool refused = false;
thread_local bool read_once = false;

} // namespace

bool is_descriptor_shortage(int err)
{
	return err == EMFILE || err == ENFILE;
}

void note_refused(int err)
{
	if (is_descriptor_shortage(err))
		refused = true;
}

void note_read_once()
{
	read_once = true;
}

Shortage take_shortage()
{
	const Shortage met{.refused = refused, .read_once = read_once};
	refused = false;
	read_once = false;
	return met;
}

} // namespace lumacut::os
