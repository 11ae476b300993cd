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
	friend bool operator==(const FileId &, const FileId &) = default;
};
std::optional<FileId> file_identity(const char *path);
std::optional<FileId> handle_identity(Handle h);

} // namespace lumacut::os
