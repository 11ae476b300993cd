// The run of one invocation: arguments, load and report, cut, profile file.
#pragma once

#include "os/console.hpp"
#include "profile/profile.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lumacut {

inline constexpr std::string_view kUsage = "Usage : lumacut in.bmp line.csv 'x'(or 'y') n \n";

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Reads a cut index the way the tool always has: C-locale white space, one
// optional sign directly before the digits, digits up to the first other
// character; no digits reads as 0. Unlike a 32-bit accumulator it does not
// wrap: digits beyond the signed 32-bit range give an index outside every
// picture.
CutIndex parse_cut_index(std::string_view text);

// args is the whole argument vector, program name first. Prints everything
// to out and returns the exit status. console describes the real standard
// output, which out may only buffer: whether the profile path names it, and
// how a terminal wants the Japanese messages. Safe to call from several
// threads at once.
// input is what the bitmap is read with: a thread that runs many cuts
// passes one with a warm buffer of its own. records are the files a batch
// keeps its own records in, which no profile overwrites.
int run(std::span<const char *const> args, Output &out, const os::Console &console = {},
	const InputOps &input = kSystemInput, std::span<const os::FileId> records = {});

// Whether a run with these arguments, which ended with this status, cut
// nothing: it wrote its profile, and the axis starts with neither x nor y,
// which the tool takes as no cut at all, as it always has.
bool cut_nothing(std::span<const char *const> args, int status);

// For a person at a terminal, beside a report that is silent about it or
// says it only in Japanese: one English line on err that says the axis cut
// nothing, or, given the bit count of a bitmap the run refused
// (refused_bit_count()), that it is not 24-bit. Prints nothing for a run that
// cut its line or failed otherwise.
void print_hint(Output &err, std::span<const char *const> args, int status,
	std::optional<std::uint16_t> refused_bits = std::nullopt);

// Hears of the first failed write to standard output or error: a reader
// that has gone ends the run as it ends cat, by SIGPIPE (unless that was
// ignored when the run started).
void console_write_failed(int err);

// Flushes standard output at the end of a run. A report that never reached
// the user fails the run: one line on `err` says so and why, and a status of
// 0 becomes 1.
int finish_console(Output &out, Output &err, int status, const char *program);

} // namespace lumacut
