// The profile file: one line per value, "%d \r\n", in binary mode so the
// line ends are CR LF on every platform. Values are formatted from a table
// into a fixed buffer and written in large blocks.
#include "profile.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumacut {

namespace {

struct ValueText {
	char bytes[6]; // up to "255 \r\n"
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

// Formats as many values as fit into buf; returns the bytes used and drops
// the formatted values from the front of `values`.
std::size_t format_some(std::span<const std::uint8_t> &values, std::span<char> buf)
{
	std::size_t used = 0;
	std::size_t taken = 0;
	for (; taken < values.size(); ++taken) {
		const ValueText &t = kValueTexts[values[taken]];
		if (buf.size() - used < t.size)
			break;
		std::memcpy(buf.data() + used, t.bytes, t.size);
		used += t.size;
	}
	values = values.subspan(taken);
	return used;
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

void print_file_error(std::ostream &out, const char *what, const char *path, int err)
{
	out << "cannot " << what << " profile file [" << path << "]";
	if (err != 0)
		out << ": " << std::strerror(err);
	out << "\n";
}

} // namespace

std::string format_profile(std::span<const std::uint8_t> profile)
{
	std::string text(profile.size() * sizeof ValueText::bytes, '\0');
	text.resize(format_some(profile, text));
	return text;
}

bool write_profile(const char *path, std::span<const std::uint8_t> profile, std::ostream &out)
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
