// One write of a profile on POSIX, as the replace and the write in place
// share it: what was asked, where its failure is told, and the gate's end.
#pragma once

#include "os/replace.hpp"

namespace lumacut::os {

// One write of a profile: what was asked, and where its failure is told.
struct Write {
	const WriteRequest &request;
	WriteFailure &failure;
};

Written fail(Write &write, int err, bool creating);

// Closes the gate; 0, or the error its close reported.
int close_gate(int gate);

// The path through which an unnamed file can be linked in, or a file opened
// again: /proc/self/fd/N.
void self_path(int fd, char (&path)[64]);

// A FIFO, device or terminal, written as it comes, unlocked.
Written write_stream(Write &write, int gate);

// A regular file written through the gate, locked, and over the old bytes
// from its start, cut to the new length only at the end: from the first
// new byte until then the stops are held, and a failure puts the old bytes
// back. Where they could not be kept, or could not be put back, the
// message says the file is now incomplete. `temp_error`: where no
// temporary file could be made for want of room, the error to report when
// there is no room here either. `held`: the caller holds the stops off
// already.
Written write_over(Write &write, int gate, int temp_error = 0, bool held = false);

} // namespace lumacut::os
