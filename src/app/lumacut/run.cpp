// One lumacut run, in the order the tool has always taken: arguments, the
// report, the cut, the profile; and the hint a terminal gets.
#include "app/lumacut/run.hpp"

#include "os/cleanup.hpp"
#include "os/descriptors.hpp"
#include "os/error.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>

namespace lumacut {

namespace {

bool is_c_space(char c)
{
	// Spelled out rather than left to isspace, whose answer depends on the locale and which is
	// undefined for a negative char.
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// UTF-8 is tried first, so write_wide is used only on a console that does not take UTF-8; with
// neither, the default style stands.
MessageStyle style_for(const os::Console &console)
{
	if (console.utf8)
		return MessageStyle{MessageStyle::utf8, nullptr};
	if (console.write_wide)
		return MessageStyle{MessageStyle::utf16, console.write_wide};
	return MessageStyle{};
}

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
	// One sign at most is taken: "+-5" stops at the '-', finds no digits and reads as 0.
	if (i < text.size() && (text[i] == '+' || text[i] == '-'))
		negative = text[i++] == '-';
	// The last digit always stays, so "007" becomes "7" and "000" becomes "0", not an empty
	// number.
	while (i + 1 < text.size() && text[i] == '0' && is_digit(text[i + 1]))
		++i;
	std::size_t digits = i;
	std::int64_t magnitude = 0;
	// All the digits are passed over even once the magnitude has stopped growing, so the text
	// returned is complete. The magnitude stays below 10 * 2^32, far inside 64 bits.
	for (; i < text.size() && is_digit(text[i]); ++i)
		if (magnitude < kBeyond)
			magnitude = magnitude * 10 + (text[i] - '0');
	// "-0" ends here too and loses its sign.
	if (i == digits || magnitude == 0)
		return CutIndex{0, false, "0"};
	// INT32_MIN is widened before it is negated, since its negation does not fit in 32 bits. So
	// -2147483648 is kept, while 2147483648 becomes kBeyond.
	const std::int64_t limit = negative ? -std::int64_t{INT32_MIN} : INT32_MAX;
	if (magnitude > limit)
		magnitude = kBeyond;
	return CutIndex{negative ? -magnitude : magnitude, negative, text.substr(digits, i - digits)};
}

int run(std::span<const char *const> args, Output &out, const os::Console &console,
	const InputOps &input, std::span<const os::FileId> records)
{
	if (args.size() != 5) {
		out.write(kUsage);
		return kExitUsage;
	}
	os::keep_clear_of(args.subspan(1, 2));
	const char *input_path = args[1];
	const char *profile_path = args[2];
	// Only the first character counts, so "x20" means x.
	const char axis = args[3][0];
	const MessageStyle style = style_for(console);

	out.write("file name [");
	out.write(input_path);
	out.write("]\n");
	std::optional<LoadedBitmap> bitmap = load_bitmap(input_path, out, style, input);
	if (!bitmap)
		return kExitFailure;
	std::optional<LineProfile> profile =
		cut_line(*bitmap, axis, parse_cut_index(args[4]), out, style);
	// Stands before the check so that a failed cut releases the input too. It must come after
	// cut_line, which reads the bitmap; the identity is still used below.
	release_input(*bitmap);
	if (!profile)
		return kExitFailure;

	// What the run has printed shows before the profile is opened, which
	// may wait (a FIFO with no reader).
	out.flush();
	const ProfileTarget target{profile_path, bitmap->identity, &console, records};
	return write_profile(target, *profile, out) ? kExitOk : kExitFailure;
}

bool cut_nothing(std::span<const char *const> args, int status)
{
	// The count is tested before args[3] is read, as a usage error may have fewer arguments.
	return status == kExitOk && args.size() == 5 && args[3][0] != 'x' && args[3][0] != 'y';
}

void print_hint(Output &err, std::span<const char *const> args, int status,
	std::optional<std::uint16_t> refused_bits)
{
	if (refused_bits && status == kExitFailure && args.size() == 5) {
		err.write("lumacut: ");
		err.write(args[1]);
		err.print(" is not a 24-bit bitmap (its biBitCount is %u): nothing was cut\n", unsigned{*refused_bits});
		return;
	}
	if (!cut_nothing(args, status))
		return;
	err.write("lumacut: the axis '");
	err.write(args[3]);
	err.write("' starts with neither x nor y: nothing was cut, and the profile is empty\n");
}

void console_write_failed(int err)
{
	// Other errors wait for finish_console, which reports them from out.error().
	if (err == EPIPE)
		os::broken_console_pipe();
}

int finish_console(Output &out, Output &err, int status, const char *program)
{
	if (out.flush())
		return status;
	char text[256];
	err.print("%s: cannot write to standard output: %s\n", program,
		os::error_text(out.error(), text, sizeof text));
	err.flush();
	// A run that had already failed keeps its own status, so a usage error still exits with 2.
	return status == kExitOk ? kExitFailure : status;
}

} // namespace lumacut
