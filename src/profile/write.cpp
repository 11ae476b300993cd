// The profile file: one line per value, "%d \r\n", in binary mode so the
// line ends are CR LF on every platform. Values are formatted from a table
// into a fixed buffer and written in large blocks.
#include "profile.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumacut {

namespace {

// Each value's line padded to 8 bytes, so that formatting is one fixed-size
// copy and an advance by the line's real length.
struct ValueText {
	char bytes[8]; // up to "255 \r\n"
	std::size_t size;
};

constexpr std::array<ValueText, 256> make_value_texts()
{
	std::array<ValueText, 256> texts{};
	for (int v = 0; v < 256; ++v) {
		ValueText &t = texts[static_cast<std::size_t>(v)];
		if (v >= 100)
			t.bytes[t.size++] = static_cast<char>('0' + v / 100);
		if (v >= 10)
			t.bytes[t.size++] = static_cast<char>('0' + v / 10 % 10);
		t.bytes[t.size++] = static_cast<char>('0' + v % 10);
		t.bytes[t.size++] = ' ';
		t.bytes[t.size++] = '\r';
		t.bytes[t.size++] = '\n';
	}
	return texts;
}

constexpr std::array<ValueText, 256> kValueTexts = make_value_texts();

constexpr std::size_t kCopy = sizeof ValueText::bytes;

// Formats as many values as buf holds at kCopy bytes each; returns the bytes
// used and drops the formatted values from the front of `values`.
std::size_t format_some(std::span<const std::uint8_t> &values, std::span<char> buf)
{
	const std::size_t fit = std::min(values.size(), buf.size() / kCopy);
	char *out = buf.data();
	for (std::size_t i = 0; i < fit; ++i) {
		const ValueText &t = kValueTexts[values[i]];
		std::memcpy(out, t.bytes, kCopy);
		out += t.size;
	}
	values = values.subspan(fit);
	return static_cast<std::size_t>(out - buf.data());
}

bool write_values(std::FILE *file, std::span<const std::uint8_t> values)
{
	char buf[1 << 16];
	while (!values.empty()) {
		std::size_t n = format_some(values, buf);
		if (std::fwrite(buf, 1, n, file) != n)
			return false;
	}
	return true;
}

void print_file_error(std::FILE *out, const char *what, const char *path, int err)
{
	std::fprintf(out, "cannot %s profile file [%s]", what, path);
	if (err != 0)
		std::fprintf(out, ": %s", std::strerror(err));
	std::fputs("\n", out);
}

} // namespace

std::string format_profile(std::span<const std::uint8_t> profile)
{
	std::string text(profile.size() * kCopy, '\0');
	text.resize(format_some(profile, text));
	return text;
}

bool write_profile(const char *path, std::span<const std::uint8_t> profile, std::FILE *out)
{
	std::FILE *file = std::fopen(path, "wb");
	if (!file) {
		print_file_error(out, "create", path, errno);
		return false;
	}
	errno = 0;
	bool ok = write_values(file, profile) && std::fflush(file) == 0;
	int err = errno;
	if (std::fclose(file) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if (!ok)
		print_file_error(out, "write", path, err);
	return ok;
}

} // namespace lumacut
