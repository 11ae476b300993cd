// Standard output as the run's decisions need it: which file it writes to,
// whether it is a terminal, and in which character set.
#pragma once

#include "os/identity.hpp"

#include <optional>
#include <string_view>

namespace lumacut::os {

struct Console {
	std::optional<FileId> identity; // the file it writes to
	bool terminal = false;
	bool utf8 = false; // a terminal whose locale's character set is UTF-8
	// Hands UTF-16 text to a Windows console; null elsewhere. Whatever was
	// printed before it must have been flushed.
	void (*write_wide)(std::u16string_view text) = nullptr;
};
Console standard_output();

// Whether a progress line belongs on standard error: it is a terminal, and
// standard output is not that same terminal (whose reader would see the
// line mixed into the output).
bool progress_wanted();
// Whether standard error and standard output are one terminal: a progress
// line there must make way for the output.
bool progress_shares_output();
// The width of the terminal on standard error in columns, or 0 where it is
// not known. Asked at each redraw, so a resized window is followed.
unsigned progress_columns();

// Fills any of descriptors 0, 1 and 2 that is closed, so that no file the
// run opens can become standard input, output or error: with the end of a
// pipe that goes the other way (the write end on 0, the read end on 1 and
// 2), so that using one fails as a closed descriptor would (EBADF). Each is
// held (identity.hpp): a path through /dev/fd reaches nothing there, as for a
// closed descriptor. The first thing a program does; a standard output
// filled in this way has no identity.
void fill_closed_standard_descriptors();

// Whether the console stream turns each line feed into CR LF (a text-mode
// stream on Windows); then text sent through it carries bare line feeds.
extern const bool kConsoleAddsCarriageReturns;

// Whether standard error is a terminal, where a person rather than a
// script reads it.
bool error_is_terminal();

} // namespace lumacut::os
