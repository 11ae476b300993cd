// File identity on Windows: volume serial number and file index.
#include "os/identity.hpp"
#include "os/windows/windows.hpp"

namespace lumacut::os {

std::optional<FileId> id_of(HANDLE h)
{
	BY_HANDLE_FILE_INFORMATION info;
	if (!::GetFileInformationByHandle(h, &info))
		return std::nullopt;
	return FileId{info.dwVolumeSerialNumber,
		std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

HANDLE open_for_query(const char *path)
{
	return ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<FileId> file_identity(const char *path)
{
	HANDLE h = open_for_query(path);
	if (h == INVALID_HANDLE_VALUE)
		return std::nullopt;
	std::optional<FileId> id = id_of(h);
	::CloseHandle(h);
	return id;
}

std::optional<FileId> handle_identity(Handle h)
{
	if (::GetFileType(win(h)) != FILE_TYPE_DISK)
		return std::nullopt;
	return id_of(win(h));
}

} // namespace lumacut::os
