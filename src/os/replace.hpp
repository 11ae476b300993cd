// Writing the profile file. It goes no further than a plain
// open(O_WRONLY | O_CREAT | O_TRUNC) and write would, and keeps what they
// keep, but a regular file is never left half written:
//   - whether the file may be written is asked of the kernel, by opening
//     the path as given (the gate), so permissions, protected links and
//     regular files in sticky folders, leases and read-only mounts all
//     answer as they would for a plain write;
//   - a regular file with one link is replaced: the bytes go to a
//     temporary file in its folder, which takes over the old file's owner,
//     group, mode, ACL, extended attributes and attribute flags, and is
//     then renamed over it;
//   - where a rename would change what the name holds or who may use it
//     (the attributes cannot be carried over, a second hard link, a bind
//     mount, an append-only folder, a path that is not a file's name) the
//     file is written in place through the gate, under an exclusive lock
//     so that two runs leave one whole profile; so are FIFOs, devices and
//     terminals.
// A failure or a stop signal leaves the old file as it was and no
// temporary file.
#pragma once

#include "os/input.hpp"

#include <cstddef>

namespace lumacut::os {

// Puts the file's bytes through write_all; 0, or the error number of the
// write that failed.
using FileWriter = int (*)(void *context, Handle h);

// Writes all n bytes, retrying interrupted and short writes; 0, or the
// error number.
int write_all(Handle h, const void *bytes, std::size_t n);

struct WriteFailure {
	int err = 0;
	bool creating = false; // the file could not be opened or made, not written
	// A temporary file that could not be removed, for the message; empty
	// when none was left.
	char left_behind[4096] = {};
};

// Writes the file at `path` through writer. false, with what failed, when
// it could not be created or written.
bool write_file(const char *path, FileWriter writer, void *context, WriteFailure &failure);

} // namespace lumacut::os
