// Shortages this thread met, across the system edge, and what an error
// number says.
#include "os/shortage.hpp"

#include <cerrno>

namespace lumacut::os {

namespace {

thread_local bool refused = false;
thread_local bool read_once = false;

} // namespace

ErrorKind kind_of(int err)
{
	switch (err) {
	case ENOSPC:
#ifdef EDQUOT
	case EDQUOT:
#endif
		return ErrorKind::room;
	case EFBIG:
	case EIO:
		return ErrorKind::bytes;
	case EMFILE:
	case ENFILE:
		return ErrorKind::descriptors;
	case EACCES:
	case EPERM:
	case EROFS:
		return ErrorKind::refused;
	default:
		return ErrorKind::other;
	}
}

void note_refused(int err)
{
	if (kind_of(err) == ErrorKind::descriptors)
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
