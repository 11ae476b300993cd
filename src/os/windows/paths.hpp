// Paths as Windows' wide file functions take them. The run keeps every path
// as the bytes it prints, in the ANSI code page, as the C runtime would have
// handed them over; each command-line argument keeps beside them the UTF-16
// text it came as, so a name the code page cannot show still opens its own
// file rather than the look-alike its bytes spell.
#pragma once

#include <cstddef>
#include <string_view>
#include <windows.h>

namespace lumacut::os {

// The longest path the wide functions take, with its terminating NUL.
inline constexpr std::size_t kWidePathMax = 32768;

struct WidePath {
	wchar_t text[kWidePathMax];
	std::size_t size = 0; // not counting the NUL
	std::wstring_view view() const { return {text, size}; }
};

// `path` for the wide functions: its UTF-16 text, made full by
// GetFullPathNameW (so functions that resolve a relative name their own way,
// ReplaceFile under Wine among them, get none) and in the \\?\ form where it
// is too long for the plain one. A device name (NUL, CON, COM1.txt, CONOUT$)
// and a path already in a \\.\ or \\?\ form stay as given, since \\?\ would
// make a device name an ordinary file's. 0, or the error number a plain
// open would have given (ENOENT for a name that is none, ENAMETOOLONG).
int wide_path(const char *path, WidePath &wide);

// A full path in the \\?\ form where it is MAX_PATH long or longer:
// "C:\…" becomes "\\?\C:\…" and "\\server\share\…" "\\?\UNC\server\share\…";
// shorter paths and other forms stay. false when the result does not fit.
bool extend_if_long(WidePath &full);

// The device a final name stands for, in capitals ("NUL", "COM1"), or
// nullptr: the reserved names with any extension or trailing dots and
// spaces, and a console's CONIN$ and CONOUT$.
const char *device_name(std::wstring_view final_name);

// The length of the folder part of a path, separator included: up to the
// last \ or /. A drive's colon ("C:name") is no separator here, since full
// paths have a separator after it, and any other colon opens a stream.
std::size_t folder_length(std::wstring_view path);

// The UTF-16 text behind an argument of the command line, or of the job
// this thread keys or runs (os/arguments.hpp), or nullptr.
const wchar_t *argument_text(const char *argument);

} // namespace lumacut::os
