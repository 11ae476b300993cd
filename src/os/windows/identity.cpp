// File identity on Windows: the volume serial number and the 128-bit file id
// (unique on ReFS too), or the 64-bit file index where the volume does not
// answer for the longer one.
#include "os/identity.hpp"
#include "os/windows/calls.hpp"
#include "os/windows/paths.hpp"
#include "os/windows/windows.hpp"

namespace lumacut::os {

// Only files and folders have one: a device (NUL, a console) or a pipe is
// none, as BY_HANDLE_FILE_INFORMATION has always said. A file system that
// keeps no ids (some shares) answers zero for every file, which is none
// either: two files would seem one.
std::optional<FileId> id_of(HANDLE h)
{
	if (::GetFileType(h) != FILE_TYPE_DISK)
		return std::nullopt;
	FILE_ID_INFO id;
	std::optional<FileId> known;
	if (windows_calls.file_information(h, FileIdInfo, &id, sizeof id)) {
		std::uint64_t low = 0, high = 0;
		for (int i = 0; i < 8; ++i) {
			low |= std::uint64_t{id.FileId.Identifier[i]} << (8 * i);
			high |= std::uint64_t{id.FileId.Identifier[8 + i]} << (8 * i);
		}
		known = FileId{id.VolumeSerialNumber, low, high, false};
	} else if (BY_HANDLE_FILE_INFORMATION info; ::GetFileInformationByHandle(h, &info)) {
		known = FileId{info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow, 0,
			true};
	}
	if (known && known->index == 0 && known->index_high == 0)
		return std::nullopt;
	return known;
}

HANDLE open_for_query(const wchar_t *path)
{
	return ::CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
		FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::optional<FileId> path_identity(const WidePath &path)
{
	return path_identity(path.text);
}

std::optional<FileId> path_identity(const wchar_t *path)
{
	HANDLE h = open_for_query(path);
	if (h == INVALID_HANDLE_VALUE)
		return std::nullopt;
	std::optional<FileId> id = id_of(h);
	::CloseHandle(h);
	return id;
}

std::optional<FileId> file_identity(const char *path)
{
	WidePath wide;
	return wide_path(path, wide) == 0 ? path_identity(wide) : std::nullopt;
}

std::optional<FileId> handle_identity(Handle h)
{
	return id_of(win(h));
}

} // namespace lumacut::os
