// A record the batch keeps of its own (the job log) is opened as a plain
// write opens its file, with every check that meets, and emptied only once
// the batch has seen which file it is: one it reads is never lost.
#pragma once

#include "os/identity.hpp"

#include <cstdio>
#include <optional>

namespace lumacut::os {

// Opens the file for writing, creating it where it does not exist, and
// leaves its bytes as they are; kNoHandle and err on failure.
Handle open_record(const char *path, int &err);
void close_record(Handle h);

// What names the file, for telling it from the files the run reads and
// the profiles it writes; none for a character device (a terminal, the
// null device), which keeps nothing a write could take from anyone.
std::optional<FileId> record_identity(Handle h);
std::optional<FileId> record_identity(const char *path);

// Empties a regular file, for writing it from its start in place; a FIFO,
// device or terminal is written as it stands. 0, or the error number.
int empty_record(Handle h);

// A binary C stream that writes through the handle and owns it from now
// on; null, with the handle closed, when none could be had.
std::FILE *record_stream(Handle h);

} // namespace lumacut::os
