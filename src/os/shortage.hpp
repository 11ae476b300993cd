// Shortages a run meets at the system edge, and the one reading of an
// error number that the writes and the batch choose by.
#pragma once

namespace lumacut::os {

// What an error number (errno, or a Windows error as error_text reads it)
// says of a failed write or open.
enum class ErrorKind {
	room,        // no room for the bytes: a full disk, a quota (ENOSPC, EDQUOT)
	bytes,       // the bytes cannot reach the disk by any other way (EFBIG, EIO)
	descriptors, // no descriptor to be had (EMFILE, ENFILE)
	refused,     // the file may not be made or changed (EACCES, EPERM, EROFS)
	other,       // naming the file: missing, taken, a mount, an id
};
ErrorKind kind_of(int err);

// Whether it is an error of putting bytes on the disk, as opposed to
// naming the file: another way of writing meets it too.
inline bool is_write_error(int err)
{
	return kind_of(err) == ErrorKind::room || kind_of(err) == ErrorKind::bytes;
}

// What this thread met at the system edge since it last asked; asking
// clears it. lumacut-batch runs a job that was refused a descriptor again
// once another job has given its descriptors back, unless its input could
// be read only once.
struct Shortage {
	// A descriptor was refused (EMFILE, ENFILE) for a failure it reported.
	bool refused = false;
	// The input opened was a pipe, FIFO or device, whose bytes a run takes
	// away.
	bool read_once = false;
};
Shortage take_shortage();
// Notes a shortage in a failure the system edge reports.
void note_refused(int err);
// Notes an input whose bytes cannot be read a second time.
void note_read_once();

} // namespace lumacut::os
