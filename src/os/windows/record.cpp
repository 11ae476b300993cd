// The batch's own records on Windows: CreateFileW with OPEN_ALWAYS, which
// keeps the bytes that fopen's CREATE_ALWAYS would drop, and the end of
// file moved to 0 once the batch agrees.
#include "os/record.hpp"
#include "os/windows/windows.hpp"

#include <fcntl.h>
#include <io.h>

namespace lumacut::os {

Handle open_record(const char *path, int &err)
{
	return ours(open_shared(path, GENERIC_WRITE, OPEN_ALWAYS, err));
}

void close_record(Handle h)
{
	::CloseHandle(win(h));
}

// Only files on a disk have an identity here.
std::optional<FileId> record_identity(Handle h)
{
	return handle_identity(h);
}

std::optional<FileId> record_identity(const char *path)
{
	return file_identity(path);
}

int empty_record(Handle h)
{
	if (::GetFileType(win(h)) != FILE_TYPE_DISK)
		return 0;
	FILE_END_OF_FILE_INFO end{};
	return ::SetFileInformationByHandle(win(h), FileEndOfFileInfo, &end, sizeof end) ? 0 : last_errno();
}

std::FILE *record_stream(Handle h)
{
	const int fd = ::_open_osfhandle(h, _O_WRONLY | _O_BINARY);
	if (fd < 0) {
		close_record(h);
		return nullptr;
	}
	std::FILE *stream = ::_fdopen(fd, "wb");
	if (!stream)
		::_close(fd);
	return stream;
}

} // namespace lumacut::os
