// What names a file, whatever path or link reaches it.
#pragma once

#include "os/input.hpp"

#include <cstdint>
#include <optional>

namespace lumacut::os {

// Device and inode, or volume and file index; links followed.
struct FileId {
	std::uint64_t device;
	std::uint64_t index;
	// Windows: the upper half of a 128-bit file id, and whether the id is
	// the older 64-bit file index instead, which is never compared equal
	// to a 128-bit one.
	std::uint64_t index_high = 0;
	bool short_index = false;
	friend bool operator==(const FileId &, const FileId &) = default;
};
std::optional<FileId> file_identity(const char *path);
std::optional<FileId> handle_identity(Handle h);

// What opening an input found out from its own look at the file: what names
// it, and its size where regular_file_size would give one.
struct InputFacts {
	std::optional<FileId> identity;
	std::optional<std::uint64_t> regular_size;
};
// open_input, telling what it found.
Handle open_input(const char *path, int &err, InputFacts &facts);

} // namespace lumacut::os
