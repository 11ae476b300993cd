// Temporary files. A profile that replaces a file, or takes a new name, is
// written beside it under a hidden name of its own (on Linux, where the
// file system allows, under no name at all) and put in place whole. A stop
// can come at any moment, so the names a stop must remove are listed in a
// table (cleanup.hpp) that is right at every step, as git's tempfile.c
// keeps its list. The states a temporary file goes through, and what a
// stop meets in each:
//   not yet made                          unlisted  nothing to remove
//   being made: name chosen, created      listed    never met: see below
//   unnamed (O_TMPFILE), being written    unlisted  the kernel frees it
//   open under its name, being written    listed    removed
//   linked in under a name when whole     listed    removed
//   renamed into place                    unlisted  the profile stays
//   removed                               unlisted  nothing to remove
//   kept, the only copy of the profile    unlisted  stays, named by the
//     (Windows: ReplaceFile took the old            message
//     file away and the new one could not
//     take its name)
// A new profile made under its own name by a plain create (an exclusive
// create, or the file a dangling link leads to) goes through the same
// states: listed from its create until the profile is whole in it, then
// unlisted, or removed and unlisted.
//
// Where that list is true: a name is made, renamed or removed only in the
// same naming window (the platform's cleanup.hpp) as its entry is made or
// dropped, and a stop takes the whole table only between windows, so no
// stop meets a name made and not listed, or listed and gone. The POSIX
// replace does it through make_listed and unlist_after; the Windows one in
// make_temp, discard and put_in_place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumacut::os {

// ".lumacut-" and 12 name characters: hidden, of fixed length, no
// extension, in one case (a folder that ignores case has one name for
// two spellings).
inline constexpr char kTempPrefix[] = ".lumacut-";
inline constexpr std::size_t kTempChars = 12;
inline constexpr std::size_t kTempName = sizeof kTempPrefix + kTempChars; // with its NUL

// A new temporary name: 62 bits of the clock, the process and a counter
// mixed, so that threads and processes starting at once still differ. Two
// that meet anyway are told apart by the exclusive create, which tries
// another.
void new_temp_name(char (&name)[kTempName]);

// The process's own number (the platform's cleanup.cpp).
std::uint64_t process_number();

// How many names are tried before a create that keeps meeting one taken
// gives up.
inline constexpr int kNameAttempts = 100;

} // namespace lumacut::os
