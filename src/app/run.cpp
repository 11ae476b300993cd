#include "run.hpp"

#include <cstdint>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace lumacut {

namespace {

bool is_c_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Whether the profile path names the input bitmap, by any path or link:
// the same device and inode, or on Windows the same volume and file index.
// Paths stay in the bytes they were given, so no code page conversion can
// make two names of one file look different.
#ifdef _WIN32
std::optional<BY_HANDLE_FILE_INFORMATION> file_identity(const char *path)
{
	HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
		nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return std::nullopt;
	BY_HANDLE_FILE_INFORMATION info;
	bool ok = ::GetFileInformationByHandle(h, &info);
	::CloseHandle(h);
	if (!ok)
		return std::nullopt;
	return info;
}

bool same_file(const char *input, const char *profile)
{
	std::optional<BY_HANDLE_FILE_INFORMATION> a = file_identity(input), b = file_identity(profile);
	return a && b && a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
		a->nFileIndexHigh == b->nFileIndexHigh && a->nFileIndexLow == b->nFileIndexLow;
}
#else
bool same_file(const char *input, const char *profile)
{
	struct stat a, b;
	return ::stat(input, &a) == 0 && ::stat(profile, &b) == 0 && a.st_dev == b.st_dev &&
		a.st_ino == b.st_ino;
}
#endif

} // namespace

CutIndex parse_cut_index(std::string_view text)
{
	// Beyond 2^32 the digits can only mean "outside every picture"; the
	// magnitude stops growing there.
	constexpr std::int64_t kBeyond = std::int64_t{1} << 32;
	std::size_t i = 0;
	while (i < text.size() && is_c_space(text[i]))
		++i;
	bool negative = false;
	if (i < text.size() && (text[i] == '+' || text[i] == '-'))
		negative = text[i++] == '-';
	while (i + 1 < text.size() && text[i] == '0' && is_digit(text[i + 1]))
		++i;
	std::size_t digits = i;
	std::int64_t magnitude = 0;
	for (; i < text.size() && is_digit(text[i]); ++i)
		if (magnitude < kBeyond)
			magnitude = magnitude * 10 + (text[i] - '0');
	if (i == digits || magnitude == 0)
		return CutIndex{0, "0"};
	const std::int64_t limit = negative ? -std::int64_t{INT32_MIN} : INT32_MAX;
	if (magnitude > limit)
		magnitude = kBeyond;
	std::string shown(negative ? "-" : "");
	shown.append(text.substr(digits, i - digits));
	return CutIndex{negative ? -magnitude : magnitude, shown};
}

int run(std::span<const char *const> args, std::FILE *out)
{
	if (args.size() != 5) {
		print_text(out, kUsage);
		return kExitUsage;
	}
	const char *input = args[1];
	const char *profile_path = args[2];
	const char axis = args[3][0];

	std::fprintf(out, "file name [%s]\n", input);
	std::optional<LoadedBitmap> bitmap = load_bitmap(input, out);
	if (!bitmap)
		return kExitFailure;

	std::optional<LineProfile> profile = cut_line(*bitmap, axis, parse_cut_index(args[4]), out);
	if (!profile)
		return kExitFailure;

	if (same_file(input, profile_path)) {
		std::fprintf(out, "profile file [%s] is the input bitmap: not written\n", profile_path);
		return kExitFailure;
	}
	if (!write_profile(profile_path, *profile, out))
		return kExitFailure;
	return kExitOk;
}

} // namespace lumacut
