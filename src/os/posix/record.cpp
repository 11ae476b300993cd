// The batch's own records on POSIX: open(O_WRONLY | O_CREAT, 0666) without
// O_TRUNC, as a plain write asks, and ftruncate once the batch agrees.
#include "os/record.hpp"
#include "os/posix/descriptors.hpp"
#include "os/posix/posix.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumacut::os {

Handle open_record(const char *path, int &err)
{
	const int fd = clear_of_named(::open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
	err = fd < 0 ? errno : 0;
	return fd < 0 ? kNoHandle : fd;
}

void close_record(Handle h)
{
	::close(fd_of(h));
}

std::optional<FileId> record_identity(Handle h)
{
	struct stat st;
	// A character device, such as a terminal or /dev/null, gets no identity, just like a failed
	// fstat.
	if (::fstat(fd_of(h), &st) != 0 || S_ISCHR(st.st_mode))
		return std::nullopt;
	return id_of(st);
}

std::optional<FileId> record_identity(const char *path)
{
	struct stat st;
	// stat follows links, so a link and its target give the same identity.
	if (::stat(path, &st) != 0 || S_ISCHR(st.st_mode))
		return std::nullopt;
	return id_of(st);
}

int empty_record(Handle h)
{
	struct stat st;
	if (::fstat(fd_of(h), &st) != 0)
		return errno;
	// Pipes and devices have no length to cut and return 0 untouched; an interrupted ftruncate is
	// tried again.
	while (S_ISREG(st.st_mode) && ::ftruncate(fd_of(h), 0) != 0)
		if (errno != EINTR)
			return errno;
	return 0;
}

std::FILE *record_stream(Handle h)
{
	// fdopen's "w" does not truncate. The stream then owns the descriptor; on failure it is closed
	// here, so the caller must not close h either way.
	std::FILE *stream = ::fdopen(fd_of(h), "wb");
	if (!stream)
		close_record(h);
	return stream;
}

} // namespace lumacut::os
