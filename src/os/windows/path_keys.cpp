// Job keys on Windows: the folder's volume and file index, the final name
// as Windows compares it (trailing dots and spaces dropped, one case), and
// reserved device names (NUL, CON, COM1 …, with any extension) as devices.
#include "os/path_keys.hpp"
#include "os/windows/windows.hpp"

#include <cstring>

namespace lumacut::os {

namespace {

constexpr std::size_t kPathMax = 4096;

std::uint64_t key_of(const char *kind, std::uint64_t device, std::uint64_t index)
{
	std::uint64_t h = fnv1a(kind, std::strlen(kind));
	h = fnv1a(&device, sizeof device, h);
	return fnv1a(&index, sizeof index, h) | 1;
}

bool same_letters(const char *a, const char *b, std::size_t n)
{
	for (std::size_t i = 0; i < n; ++i) {
		char x = a[i], y = b[i];
		if (x >= 'a' && x <= 'z')
			x = static_cast<char>(x - 'a' + 'A');
		if (x != y)
			return false;
	}
	return true;
}

// The device a reserved name stands for, in capitals ("NUL", "COM1"), or
// nullptr. The part before the first dot counts.
const char *device_name(const char *name, std::size_t n)
{
	static constexpr const char *kDevices[] = {"NUL", "CON", "PRN", "AUX", "COM1", "COM2", "COM3", "COM4",
		"COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",
		"LPT9"};
	const char *dot = static_cast<const char *>(std::memchr(name, '.', n));
	std::size_t stem = dot ? static_cast<std::size_t>(dot - name) : n;
	while (stem > 0 && name[stem - 1] == ' ')
		--stem;
	for (const char *device : kDevices)
		if (std::strlen(device) == stem && same_letters(name, device, stem))
			return device;
	return nullptr;
}

} // namespace

NameKeys name_keys(const char *path)
{
	NameKeys keys;
	std::size_t n = std::strlen(path), keep = 0;
	for (std::size_t i = 0; i < n; ++i)
		if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
			keep = i + 1;
	const char *name = path + keep;
	std::size_t length = n - keep;
	while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' '))
		--length;
	if (const char *device = device_name(name, length)) {
		if (std::strcmp(device, "NUL") == 0)
			keys.ignored = true;
		else
			keys.name = fnv1a(device, std::strlen(device), fnv1a("device", 6)) | 1;
		keys.read_once = !keys.ignored;
		return keys;
	}
	if (std::optional<FileId> id = file_identity(path))
		keys.identity = key_of("file", id->device, id->index);
	char folder[kPathMax];
	if (keep >= kPathMax || length == 0) {
		keys.barrier = true;
		return keys;
	}
	std::memcpy(folder, keep ? path : ".", keep ? keep : 1);
	folder[keep ? keep : 1] = '\0';
	HANDLE h = open_for_query(folder);
	std::optional<FileId> folder_id = h == INVALID_HANDLE_VALUE ? std::nullopt : id_of(h);
	if (h != INVALID_HANDLE_VALUE)
		::CloseHandle(h);
	if (!folder_id) {
		keys.barrier = true;
		return keys;
	}
	keys.name = folded_name_hash(name, length, key_of("name", folder_id->device, folder_id->index)) | 1;
	return keys;
}

} // namespace lumacut::os
