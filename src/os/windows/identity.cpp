// Which file a path names on Windows: the full wide path the file functions
// see, reserved device names, the volume serial number and the 128-bit file
// id (unique on ReFS too), or the 64-bit file index where the volume does
// not answer for the longer one. Its paths name no process's handles, so
// no file is held.
#include "os/windows/calls.hpp"
#include "os/windows/windows.hpp"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

namespace lumacut::os {

// ---- paths ----

namespace {

bool starts_with(std::wstring_view text, std::wstring_view start)
{
	return text.substr(0, start.size()) == start;
}

wchar_t upper(wchar_t c)
{
	return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

} // namespace

const char *device_name(std::wstring_view name)
{
	static constexpr const char *kDevices[] = {"NUL", "CON", "PRN", "AUX", "COM1", "COM2", "COM3", "COM4",
		"COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",
		"LPT9", "CONIN$", "CONOUT$"};
	while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
		name.remove_suffix(1);
	std::size_t stem = name.find_first_of(L".:");
	stem = stem == std::wstring_view::npos ? name.size() : stem;
	while (stem > 0 && name[stem - 1] == L' ')
		--stem;
	for (const char *device : kDevices) {
		const std::size_t n = std::strlen(device);
		bool same = n == stem;
		for (std::size_t i = 0; same && i < n; ++i)
			same = upper(name[i]) == static_cast<wchar_t>(device[i]);
		if (same)
			return device;
	}
	return nullptr;
}

std::size_t folder_length(std::wstring_view path)
{
	const std::size_t at = path.find_last_of(L"\\/");
	return at == std::wstring_view::npos ? 0 : at + 1;
}

bool extend_if_long(WidePath &full)
{
	const std::wstring_view path = full.view();
	if (path.size() < MAX_PATH || starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\"))
		return true;
	const bool unc = starts_with(path, L"\\\\");
	const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
	if (!unc && !drive)
		return true;
	const std::wstring_view prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
	const std::size_t skip = unc ? 1 : 0; // the UNC form keeps one of the two backslashes
	const std::size_t size = prefix.size() + path.size() - skip;
	if (size >= kWidePathMax)
		return false;
	std::wmemmove(full.text + prefix.size(), full.text + skip, path.size() - skip + 1);
	std::wmemcpy(full.text, prefix.data(), prefix.size());
	full.size = size;
	return true;
}

int wide_path(const char *path, WidePath &wide)
{
	WidePath given;
	if (const wchar_t *text = argument_text(path)) {
		given.size = std::wcslen(text);
		if (given.size >= kWidePathMax)
			return ENAMETOOLONG;
		std::wmemcpy(given.text, text, given.size + 1);
	} else {
		const int n = ::MultiByteToWideChar(CP_ACP, 0, path, -1, given.text, static_cast<int>(kWidePathMax));
		if (n <= 0)
			return ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : ENOENT;
		given.size = static_cast<std::size_t>(n - 1);
	}
	const std::wstring_view as_given = given.view();
	if (device_name(as_given.substr(folder_length(as_given))) || starts_with(as_given, L"\\\\?\\") ||
		starts_with(as_given, L"\\\\.\\")) {
		std::wmemcpy(wide.text, given.text, given.size + 1);
		wide.size = given.size;
		return 0;
	}
	const DWORD n = ::GetFullPathNameW(given.text, static_cast<DWORD>(kWidePathMax), wide.text, nullptr);
	if (n == 0)
		return ENOENT;
	if (n >= kWidePathMax)
		return ENAMETOOLONG;
	wide.size = n;
	return extend_if_long(wide) ? 0 : ENAMETOOLONG;
}

HANDLE open_shared(const char *path, DWORD access, DWORD disposition, int &err)
{
	WidePath wide;
	if ((err = wide_path(path, wide)) != 0)
		return INVALID_HANDLE_VALUE;
	HANDLE h = ::CreateFileW(wide.text, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
	err = h == INVALID_HANDLE_VALUE ? last_errno() : 0;
	return h;
}

// ---- identity ----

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

namespace {

// A full path without its long form's prefix: \\?\C:\x is C:\x, and
// \\?\UNC\host\x is \\host\x.
std::wstring without_long_prefix(std::wstring_view path)
{
	if (path.starts_with(L"\\\\?\\UNC\\"))
		return L"\\\\" + std::wstring(path.substr(8));
	if (path.starts_with(L"\\\\?\\"))
		return std::wstring(path.substr(4));
	return std::wstring(path);
}

bool same_text(std::wstring_view a, std::wstring_view b)
{
	return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
		CSTR_EQUAL;
}

// Whether two folder paths name one folder. The same text does; so may two
// texts (a share's \\?\UNC\ form and the drive mapped to it, a substituted
// drive, Wine's Z: and C:), which only the folders' volume and file id
// tell, and nothing tells where the volume keeps no ids.
bool same_folder(const std::wstring &a, const std::wstring &b)
{
	if (same_text(without_long_prefix(a), without_long_prefix(b)))
		return true;
	const std::optional<FileId> id = path_identity(a.c_str());
	return id && id == path_identity(b.c_str());
}

} // namespace

bool take_own_name(WidePath &path, HANDLE gate)
{
	std::wstring final(kWidePathMax, L'\0');
	const DWORD n = ::GetFinalPathNameByHandleW(gate, final.data(), static_cast<DWORD>(final.size()),
		FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
	if (n == 0 || n >= final.size())
		return false;
	final.resize(n);
	const std::size_t final_folder = folder_length(final), folder = folder_length(path.view());
	const std::wstring_view name = std::wstring_view(final).substr(final_folder);
	if (!same_text(name, path.view().substr(folder)) ||
		!same_folder(final.substr(0, final_folder), std::wstring(path.view().substr(0, folder))))
		return false;
	std::wmemcpy(path.text + folder, name.data(), name.size());
	return true;
}

bool names_stream(const WidePath &path)
{
	return path.view().find(L':', folder_length(path.view())) != std::wstring_view::npos;
}

// ---- held files ----

void hold_file(Handle) {}

bool names_held_file(const char *, const FileId &)
{
	return false;
}

bool holds_streams()
{
	return false;
}

DescriptorPath descriptor_path(const char *)
{
	return DescriptorPath::no;
}

bool descriptor_paths_known()
{
	return true;
}

// ---- job keys ----
//
// The folder's volume and file id, the final name as Windows compares it
// (trailing dots and spaces dropped, one case), and reserved device names
// (NUL, CON, COM1 …, with any extension) as devices. Names are keyed by
// their full wide paths, as the file functions see them.

namespace {

std::uint64_t key_of(const char *kind, const FileId &id)
{
	std::uint64_t h = fnv1a(kind, std::strlen(kind));
	for (std::uint64_t part : {id.device, id.index, id.index_high, std::uint64_t{id.short_index}})
		h = fnv1a(&part, sizeof part, h);
	return h | 1;
}

} // namespace

NameKeys name_keys(const char *path)
{
	NameKeys keys;
	WidePath full;
	if (wide_path(path, full) != 0) {
		keys.barrier = true;
		return keys;
	}
	const std::size_t keep = folder_length(full.view());
	std::wstring_view name = full.view().substr(keep);
	if (const char *device = device_name(name)) {
		if (std::strcmp(device, "NUL") == 0)
			keys.ignored = true;
		else
			keys.name = fnv1a(device, std::strlen(device), fnv1a("device", 6)) | 1;
		keys.read_once = !keys.ignored;
		return keys;
	}
	if (std::optional<FileId> id = path_identity(full))
		keys.identity = key_of("file", *id);
	while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
		name.remove_suffix(1);
	// The name folds as UTF-8, so every script the fold knows folds.
	char utf8[4 * MAX_PATH];
	const int n = name.empty() ? 0
				   : ::WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), utf8,
					     static_cast<int>(sizeof utf8), nullptr, nullptr);
	if (keep == 0 || n <= 0) {
		keys.barrier = true;
		return keys;
	}
	full.text[keep] = L'\0';
	full.size = keep;
	std::optional<FileId> folder = path_identity(full);
	// A folder that does not exist holds nothing any job writes (no job
	// makes one): its name shares no file with anyone.
	if (!folder && !keys.identity && ::GetFileAttributesW(full.text) == INVALID_FILE_ATTRIBUTES &&
		(::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND))
		return keys;
	if (!folder) {
		keys.barrier = true;
		return keys;
	}
	keys.name = folded_name_hash(utf8, static_cast<std::size_t>(n), key_of("name", *folder)) | 1;
	return keys;
}

} // namespace lumacut::os
