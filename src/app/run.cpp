#include "run.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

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

// Whether the profile path names the input bitmap, by any path or link.
bool same_file(const char *input, const char *profile)
{
	std::error_code ec;
	return std::filesystem::equivalent(input, profile, ec) && !ec;
}

} // namespace

CutIndex parse_cut_index(std::string_view text)
{
	// Past 2^31 no picture has such a row or column; stop growing there.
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

int run(std::span<const char *const> args, std::ostream &out)
{
	if (args.size() != 5) {
		out << kUsage;
		return kExitUsage;
	}
	const char *input = args[1];
	const char *profile_path = args[2];
	const char axis = args[3][0];

	out << "file name [" << input << "]\n";
	std::optional<LoadedBitmap> bitmap = load_bitmap(input, out);
	if (!bitmap)
		return kExitFailure;

	std::optional<LineProfile> profile = cut_line(*bitmap, axis, parse_cut_index(args[4]), out);
	if (!profile)
		return kExitFailure;

	if (same_file(input, profile_path)) {
		out << "profile file [" << profile_path << "] is the input bitmap: not written\n";
		return kExitFailure;
	}
	if (!write_profile(profile_path, *profile, out))
		return kExitFailure;
	return kExitOk;
}

} // namespace lumacut
