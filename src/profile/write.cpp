// The profile file: one line per value, "%d \r\n", CR LF on every platform.
// Values are formatted from a table into a fixed buffer and written in large
// blocks, with no allocation.
//
// How the file is written, replaced whole or in place, and what it keeps,
// is the system edge's (os/replace.hpp); this file only says what goes in
// it and what a failure is called.
#include "profile/profile.hpp"

#include "os/error.hpp"
#include "os/replace.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace lumacut {

namespace {

// Each value's line padded to 8 bytes, so that formatting is one fixed-size
// copy and an advance by the line's real length.
struct ValueText {
	char bytes[8]; // up to "255 \r\n"
	std::size_t size;
};

// A console stream that adds the CR itself gets bare line feeds.
constexpr std::array<ValueText, 256> make_value_texts(bool with_cr)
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
		if (with_cr)
			t.bytes[t.size++] = '\r';
		t.bytes[t.size++] = '\n';
	}
	return texts;
}

constexpr std::array<ValueText, 256> kValueTexts = make_value_texts(true);
constexpr std::array<ValueText, 256> kConsoleValueTexts = make_value_texts(false);

constexpr std::size_t kCopy = sizeof ValueText::bytes;

// Formats as many values as buf holds at kCopy bytes each; returns the bytes
// used and drops the formatted values from the front of `values`.
std::size_t format_some(std::span<const std::uint8_t> &values, std::span<char> buf,
	const std::array<ValueText, 256> &texts = kValueTexts)
{
	const std::size_t fit = std::min(values.size(), buf.size() / kCopy);
	char *out = buf.data();
	for (std::size_t i = 0; i < fit; ++i) {
		const ValueText &t = texts[values[i]];
		std::memcpy(out, t.bytes, kCopy);
		out += t.size;
	}
	values = values.subspan(fit);
	return static_cast<std::size_t>(out - buf.data());
}

constexpr std::size_t kBlock = std::size_t{1} << 16;

// Writes the values through the file edge, formatted a block at a time;
// 0, or the error number of the write that failed.
int write_values(void *context, os::Handle h)
{
	std::span<const std::uint8_t> values = *static_cast<const std::span<const std::uint8_t> *>(context);
	char buf[kBlock];
	while (!values.empty()) {
		std::size_t n = format_some(values, buf);
		if (int err = os::write_all(h, buf, n))
			return err;
	}
	return 0;
}

void print_file_error(Output &out, const char *path, const os::WriteFailure &failure)
{
	char text[256];
	out.print("cannot %s profile file [%s]: %s", failure.creating ? "create" : "write", path,
		os::error_text(failure.err, text, sizeof text));
	if (failure.incomplete)
		out.write(": the file is now incomplete");
	else if (failure.no_temporary)
		out.write(" (its temporary file could not be made)");
	if (failure.left_behind[0] && failure.holds_profile)
		out.print(" (the new profile is kept in [%s])", failure.left_behind);
	else if (failure.left_behind[0])
		out.print(" (its temporary file [%s] could not be removed)", failure.left_behind);
	out.write("\n");
}

std::size_t profile_size(std::span<const std::uint8_t> profile)
{
	std::size_t n = 0;
	for (std::uint8_t v : profile)
		n += kValueTexts[v].size;
	return n;
}

} // namespace

std::string format_profile(std::span<const std::uint8_t> profile)
{
	std::string text(profile.size() * kCopy, '\0');
	text.resize(format_some(profile, text));
	return text;
}

bool write_profile(const ProfileTarget &target, std::span<const std::uint8_t> profile, Output &out)
{
	os::WriteRequest request;
	request.path = target.path;
	request.writer = write_values;
	request.context = &profile;
	request.size = profile_size(profile);
	request.input = target.input;
	request.records = target.records;
	if (target.console)
		request.console = target.console->identity;
	os::WriteFailure failure;
	switch (os::write_file(request, failure)) {
	case os::Written::file:
		return true;
	case os::Written::is_console:
		return write_profile_to_console(profile, out, os::kConsoleAddsCarriageReturns);
	case os::Written::is_input:
		out.print("profile file [%s] is the input bitmap: not written\n", target.path);
		return false;
	case os::Written::is_record:
		out.print("profile file [%s] is the batch's job log or --remaining file: not written\n", target.path);
		return false;
	case os::Written::failed:
		break;
	}
	print_file_error(out, target.path, failure);
	return false;
}

bool write_profile_to_console(std::span<const std::uint8_t> profile, Output &out, bool stream_adds_cr)
{
	const auto &texts = stream_adds_cr ? kConsoleValueTexts : kValueTexts;
	char buf[kBlock];
	while (!profile.empty()) {
		std::size_t n = format_some(profile, buf, texts);
		out.write({buf, n});
		if (out.error() != 0)
			return false;
	}
	return true;
}

} // namespace lumacut
