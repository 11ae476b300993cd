// Paths for the wide file functions.
#include "os/windows/paths.hpp"

#include <cerrno>
#include <cstring>
#include <cwchar>

namespace lumacut::os {

namespace {

bool starts_with(std::wstring_view text, std::wstring_view start)
{
	// substr clamps its count, so a text shorter than start compares unequal and is never read
	// past its end.
	return text.substr(0, start.size()) == start;
}

wchar_t upper(wchar_t c)
{
	// Only a to z change, whatever the locale; the names compared against are all ASCII.
	return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

std::wstring_view final_name(std::wstring_view path)
{
	const std::size_t at = path.find_last_of(L"\\/");
	return at == std::wstring_view::npos ? path : path.substr(at + 1);
}

} // namespace

// Trims the name to its stem and compares that without regard to case: "com1 .txt" is cut at the
// dot, loses the space and matches "COM1".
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
		// The lengths must agree first, which also keeps name[i] in range below.
		bool same = n == stem;
		for (std::size_t i = 0; same && i < n; ++i)
			same = upper(name[i]) == static_cast<wchar_t>(device[i]);
		if (same)
			return device;
	}
	return nullptr;
}

// For "C:\a\b.txt" the last separator is at 4, so the result is 5; without a separator it is 0.
std::size_t folder_length(std::wstring_view path)
{
	const std::size_t at = path.find_last_of(L"\\/");
	return at == std::wstring_view::npos ? 0 : at + 1;
}

bool extend_if_long(WidePath &full)
{
	const std::wstring_view path = full.view();
	// The size leaves out the NUL, so 259 characters still fit MAX_PATH (260) and 260 do not.
	if (path.size() < MAX_PATH || starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\"))
		return true;
	const bool unc = starts_with(path, L"\\\\");
	const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
	if (!unc && !drive)
		return true;
	const std::wstring_view prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
	const std::size_t skip = unc ? 1 : 0; // the UNC form keeps one of the two backslashes
	const std::size_t size = prefix.size() + path.size() - skip;
	// Equality fails too, because the NUL needs the last place.
	if (size >= kWidePathMax)
		return false;
	// The ranges overlap, hence wmemmove; the text and its NUL must move before the prefix
	// overwrites the start.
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
		// With a length of -1 the count includes the NUL.
		given.size = static_cast<std::size_t>(n - 1);
	}
	const std::wstring_view as_given = given.view();
	if (device_name(final_name(as_given)) || starts_with(as_given, L"\\\\?\\") ||
		starts_with(as_given, L"\\\\.\\")) {
		std::wmemcpy(wide.text, given.text, given.size + 1);
		wide.size = given.size;
		return 0;
	}
	const DWORD n = ::GetFullPathNameW(given.text, static_cast<DWORD>(kWidePathMax), wide.text, nullptr);
	if (n == 0)
		return ENOENT;
	// A buffer too small yields the size needed, not an error of 0.
	if (n >= kWidePathMax)
		return ENAMETOOLONG;
	wide.size = n;
	return extend_if_long(wide) ? 0 : ENAMETOOLONG;
}

} // namespace lumacut::os
