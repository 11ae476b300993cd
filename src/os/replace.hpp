// Writing the profile file. It goes no further than a plain
// open(O_WRONLY | O_CREAT | O_TRUNC) and write would, and keeps what they
// keep, but a regular file is never left half written where that can be
// avoided:
//   - whether the file may be written is asked of the kernel, by opening
//     the path as given (the gate), so permissions, protected links and
//     regular files in sticky folders, leases, append-only files and
//     read-only mounts all answer as they would for a plain write; for a
//     name that does not exist, the create itself is the gate;
//   - a regular file is replaced by a rename only where the new file, given
//     what the writer may set, shows everything the writer can see of the
//     old one (owner, group, mode, ACL, extended attributes, flags);
//   - everywhere else it is written in place through the gate, locked
//     against other runs of this tool and with the stop signals held off
//     from the truncate to the last byte; so are FIFOs, devices and
//     terminals, unlocked.
// A failure or a stop signal leaves the old file as it was and no
// temporary file.
#pragma once

#include "os/identity.hpp"
#include "os/input.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>

namespace lumacut::os {

// Puts the file's bytes through write_all; 0, or the error number of the
// write that failed.
using FileWriter = int (*)(void *context, Handle h);

// Writes all n bytes, retrying interrupted and short writes; 0, or the
// error number.
int write_all(Handle h, const void *bytes, std::size_t n);

struct WriteRequest {
	const char *path = nullptr;
	FileWriter writer = nullptr;
	void *context = nullptr;
	std::size_t size = 0; // the bytes the writer writes
	// The input bitmap, which is never written.
	std::optional<FileId> input;
	// Standard output's file. A profile path that names it is written
	// through standard output, after the report: a regular file once the
	// path's own open has succeeded (never from the file's start), a pipe,
	// socket or terminal as it stands (opening such a name can fail where
	// writing to it does not: a socket, sudo -u on a terminal).
	std::optional<FileId> console;
	// The files the run keeps its own records in (lumacut-batch's job log
	// and remaining-jobs file), which no profile overwrites, by any name.
	std::span<const FileId> records = {};
};

inline bool names_record(const WriteRequest &request, const FileId &id)
{
	return std::find(request.records.begin(), request.records.end(), id) != request.records.end();
}

enum class Written {
	file,
	failed,
	is_input,   // nothing was opened for writing
	is_record,  // one of WriteRequest::records, left as it was
	is_console, // the path's own open succeeded; the caller writes through standard output
};

struct WriteFailure {
	int err = 0;
	bool creating = false; // the file could not be opened or made, not written
	// The old file was kept because a temporary file could not be made and
	// the bytes could not be given room in the old file either.
	bool no_temporary = false;
	// Written in place and cut short, with the old bytes beyond recovery
	// (none kept, or putting them back failed too): the file now holds
	// neither the old profile nor the new one.
	bool incomplete = false;
	// A temporary file that could not be removed, for the message; empty
	// when none was left.
	char left_behind[4096] = {};
	// left_behind holds the new profile, the old one being gone (Windows:
	// ReplaceFile removed it and the new one could not take its name).
	bool holds_profile = false;
};

Written write_file(const WriteRequest &request, WriteFailure &failure);

} // namespace lumacut::os
