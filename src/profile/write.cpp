// The profile file: one line per value, "%d \r\n", CR LF on every platform.
// Values are formatted from a table into a fixed buffer and written in large
// blocks, with no allocation.
//
// A regular profile file is never left half written: the profile goes to a
// temporary file in the target's folder, which is renamed over the target
// once every byte is written and closed. A failure, or a signal while
// writing, removes the temporary file and leaves the old profile. Targets a
// rename would break are written in place: devices, FIFOs and terminals,
// files with more than one hard link, and folders that refuse new files.
#include "profile/profile.hpp"

#include "os/cleanup.hpp"
#include "os/error.hpp"
#include "os/replace.hpp"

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

// 0, or the error number of the write that failed.
int write_values(os::Handle h, std::span<const std::uint8_t> values)
{
	char buf[kBlock];
	while (!values.empty()) {
		std::size_t n = format_some(values, buf);
		if (int err = os::write_all(h, buf, n))
			return err;
	}
	return 0;
}

void print_file_error(Output &out, const char *what, const char *path, int err)
{
	char text[256];
	out.print("cannot %s profile file [%s]: %s\n", what, path,
		os::error_text(err, text, sizeof text));
}

bool is_space_error(int err)
{
#ifdef EDQUOT
	if (err == EDQUOT)
		return true;
#endif
	return err == ENOSPC;
}

// Errors of putting bytes on the disk, as opposed to naming the file.
bool is_write_error(int err)
{
	return is_space_error(err) || err == EFBIG || err == EIO;
}

// The file is created or truncated and written where it is.
bool write_in_place(const char *path, std::span<const std::uint8_t> profile, Output &out)
{
	int err = 0;
	os::Handle h = os::create_truncate(path, err);
	if (h == os::kNoHandle) {
		print_file_error(out, "create", path, err);
		return false;
	}
	err = write_values(h, profile);
	int closed = os::close_written(h);
	if (err == 0)
		err = closed;
	if (err != 0)
		print_file_error(out, "write", path, err);
	return err == 0;
}

// What failed while replacing: the error number, and whether writing the
// bytes or making the file take the target's name.
struct Failure {
	int err = 0;
	const char *what = "write";
};

// Writes the temporary file and puts it in the target's place. A named one
// is listed while it exists, so that a signal removes it. No temporary file
// is left either way.
Failure write_and_replace(os::Handle h, const os::Path &temp, const char *target,
	std::span<const std::uint8_t> profile)
{
	const bool named = temp.text[0] != '\0';
	int slot = named ? os::list_temp(temp.text) : -1;
	Failure failure{write_values(h, profile)};
	if (failure.err != 0) {
		os::close_written(h);
		if (named)
			os::remove_file(temp.text);
	} else if ((failure.err = os::commit_temp(h, temp, target)) != 0 && !is_write_error(failure.err)) {
		failure.what = "create";
	}
	os::unlist_temp(slot);
	return failure;
}

} // namespace

std::string format_profile(std::span<const std::uint8_t> profile)
{
	std::string text(profile.size() * kCopy, '\0');
	text.resize(format_some(profile, text));
	return text;
}

bool write_profile(const char *path, std::span<const std::uint8_t> profile, Output &out)
{
	os::install_signal_handlers();
	os::Path target;
	if (int err = os::resolve_links(path, target)) {
		print_file_error(out, "create", path, err);
		return false;
	}
	const os::Target now = os::inspect(target.text);
	if (now.kind == os::TargetKind::other || now.links > 1)
		return write_in_place(path, profile, out);
	std::optional<unsigned> mode;
	if (now.kind == os::TargetKind::regular) {
		// A rename ignores the target's mode: a file the user may not write
		// is refused, as opening it would be.
		if (int err = os::check_writable(target.text)) {
			print_file_error(out, "create", path, err);
			return false;
		}
		mode = now.mode;
	}
	os::Path temp;
	os::Handle h = os::kNoHandle;
	if (int err = os::create_temp(target.text, mode, temp, h)) {
		if (os::folder_refuses_new_files(err))
			return write_in_place(path, profile, out);
		print_file_error(out, is_space_error(err) ? "write" : "create", path, err);
		return false;
	}
	if (Failure failure = write_and_replace(h, temp, target.text, profile); failure.err != 0) {
		print_file_error(out, failure.what, path, failure.err);
		return false;
	}
	return true;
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
