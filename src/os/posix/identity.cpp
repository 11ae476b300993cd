// File identity on POSIX: device and inode.
#include "os/identity.hpp"
#include "os/posix/posix.hpp"

namespace lumacut::os {

std::optional<FileId> file_identity(const char *path)
{
	struct stat st;
	if (::stat(path, &st) != 0)
		return std::nullopt;
	return id_of(st);
}

std::optional<FileId> handle_identity(Handle h)
{
	struct stat st;
	if (::fstat(fd_of(h), &st) != 0)
		return std::nullopt;
	return id_of(st);
}

} // namespace lumacut::os
