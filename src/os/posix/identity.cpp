// File identity on POSIX: device and inode.
#include "os/identity.hpp"
#include "os/names.hpp"
#include "os/posix/posix.hpp"

namespace lumacut::os {

std::optional<FileId> file_identity(const char *path)
{
	struct stat st;
	if (::stat(path, &st) != 0)
		return std::nullopt;
	return id_of(st);
}

bool same_file(const char *a, const char *b)
{
	struct stat sa, sb;
	if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0)
		return false;
	if (id_of(sa) == id_of(sb))
		return true;
	const NameKeys ka = name_keys(a), kb = name_keys(b);
	return ka.name != 0 && ka.name == kb.name && sa.st_dev == sb.st_dev && sa.st_size == sb.st_size &&
		sa.st_mtim.tv_sec == sb.st_mtim.tv_sec && sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec &&
		sa.st_ctim.tv_sec == sb.st_ctim.tv_sec && sa.st_ctim.tv_nsec == sb.st_ctim.tv_nsec;
}

std::optional<FileId> handle_identity(Handle h)
{
	struct stat st;
	if (::fstat(fd_of(h), &st) != 0)
		return std::nullopt;
	return id_of(st);
}

} // namespace lumacut::os
