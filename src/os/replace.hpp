// Writing the profile file: a regular file is replaced by a temporary file
// renamed over it, anything else is written in place.
#pragma once

#include "os/input.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumacut::os {

inline constexpr std::size_t kPathMax = 4096;
struct Path {
	char text[kPathMax];
};

// The file a profile path finally names: symbolic links followed, relative
// link targets taken from the link's folder. A dangling link names the file
// it would create. 0, or the error number.
int resolve_links(const char *path, Path &target);

enum class TargetKind { missing, regular, other };
struct Target {
	TargetKind kind;
	unsigned mode;      // permission bits of an existing file
	std::uint64_t links; // hard links of an existing file
};
Target inspect(const char *path);

// Opens an existing file for writing without truncating it: 0 when the user
// may write it, else the error number.
int check_writable(const char *path);

// A new temporary file beside `target`, created with 0666 less the umask
// or, given, `mode`: where the file system allows, one with no name yet
// (nothing to clean up if the process dies), else a hidden name of fixed
// length in the same folder. 0, or the error number; `temp` holds its name,
// empty for a file with none.
int create_temp(const char *target, std::optional<unsigned> mode, Path &temp, Handle &h);
// Closes the written temporary file and puts it in the target's place in
// one step. 0, or the error number; on failure no temporary name is left.
int commit_temp(Handle h, const Path &temp, const char *target);
// Creates or truncates a file for writing in place; kNoHandle and err.
Handle create_truncate(const char *path, int &err);
// Writes all n bytes; 0, or the error number.
int write_all(Handle h, const void *bytes, std::size_t n);
// Closes a file being written; 0, or the error number of a failed close.
int close_written(Handle h);
void remove_file(const char *path);

// Whether a failure to create a temporary file is the folder refusing new
// files (then the profile is written in place), not a failure of the run.
bool folder_refuses_new_files(int err);

} // namespace lumacut::os
