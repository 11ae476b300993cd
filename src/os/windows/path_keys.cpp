// Job keys on Windows: the folder's volume and file id, the final name as
// Windows compares it (trailing dots and spaces dropped, one case), and
// reserved device names (NUL, CON, COM1 …, with any extension) as devices.
// Names are keyed by their full wide paths, as the file functions see them.
#include "os/path_keys.hpp"
#include "os/windows/paths.hpp"
#include "os/windows/windows.hpp"

#include <cstring>

namespace lumacut::os {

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
