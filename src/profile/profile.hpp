// Line profile: one column or row of a 24-bit bitmap as 8-bit gray values,
// and the profile file that holds them.
#pragma once

#include "bitmap/bitmap.hpp"
#include "os/console.hpp"
#include "os/identity.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumacut {

// A cut index as the user gave it. Within the signed 32-bit range `value`
// is exact; beyond it `value` is a number outside every picture (a bitmap
// has at most 2^31 rows or columns), never a wrapped one. `digits` views
// the argument's digits (leading zeros dropped), for messages.
struct CutIndex {
	std::int64_t value;
	bool negative;
	std::string_view digits;
};

// Gray values in picture order: top to bottom, or left to right. The
// buffer comes from malloc, so running out of memory is an answer, not an
// exception.
struct LineProfile {
	HeapBytes values;
	std::size_t count = 0;
	std::uint8_t *data() const { return values.get(); }
	std::size_t size() const { return count; }
	bool empty() const { return count == 0; }
	const std::uint8_t *begin() const { return values.get(); }
	const std::uint8_t *end() const { return values.get() + count; }
	operator std::span<const std::uint8_t>() const { return {values.get(), count}; }
};

// The luma of one pixel, in binary64, in exactly this order, truncated:
//   s = B * 0.114;  s = s + G * 0.587;  s = s + R * 0.299;  gray = (int)s
// Each product and sum rounds to nearest binary64. Fusing a multiply with
// its add, or keeping extended precision, changes the result for some
// levels, so the library is built with -ffp-contract=off.
std::uint8_t gray_value(std::uint8_t b, std::uint8_t g, std::uint8_t r);

// Bytes per stored row: 3 * width rounded up to a multiple of 4. width >= 0.
std::int64_t row_stride(std::int32_t width);

// Axis 'x' cuts column n, 'y' cuts row n counted from the top; both print the
// cut line first. Any other axis selects no cut: an empty profile, nothing
// printed. nullopt when the cut is refused; its one message has been printed.
std::optional<LineProfile> cut_line(const LoadedBitmap &bitmap, char axis, const CutIndex &n,
	Output &out, const MessageStyle &style = {});

// Whether this thread's cut has been refused memory for its profile since
// it last asked; asking clears it. lumacut-batch runs such a job again once
// another job has given memory back.
bool profile_memory_ran_out();

// The profile file's bytes: each value in decimal, a space, CR LF.
std::string format_profile(std::span<const std::uint8_t> profile);

// Where a profile goes, and what the run already has open there.
struct ProfileTarget {
	const char *path = nullptr;
	// The bitmap the run read, which is never written.
	std::optional<os::FileId> input;
	// Standard output: a profile path that names its file is written
	// through it, after the report, instead of from the file's start.
	const os::Console *console = nullptr;
	// The files a batch keeps its own records in (os/replace.hpp).
	std::span<const os::FileId> records = {};
};

// Writes the profile to its file (os/replace.hpp says how). false when the
// file cannot be created or written, or is the input; the one message names
// the path.
bool write_profile(const ProfileTarget &target, std::span<const std::uint8_t> profile, Output &out);
inline bool write_profile(const char *path, std::span<const std::uint8_t> profile, Output &out)
{
	return write_profile(ProfileTarget{path, std::nullopt, nullptr}, profile, out);
}

// Writes the profile through the console stream, for a profile path that
// names the file standard output already writes to. A stream that adds the
// CR of each line end itself (a Windows text stream) gets bare line feeds.
bool write_profile_to_console(std::span<const std::uint8_t> profile, Output &out, bool stream_adds_cr);

} // namespace lumacut
