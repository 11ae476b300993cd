// The command line as the run reads it, and arguments made from text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lumacut::os {

#ifdef _WIN32
// wmain's arguments as the bytes main would have been given: the ANSI code
// page, converted as the C runtime converts them (best fit, '?' where
// nothing fits), so the run prints what it always printed. Each keeps its
// UTF-16 text for the file functions (os/windows/windows.hpp). They live as
// long as the process.
char **arguments_from_wide(int argc, wchar_t **wide);

// A job list may say by a byte order mark that it is Unicode text: on
// Windows an argument's bytes are the ANSI code page, which cannot spell
// every name. On POSIX a name is its bytes, a mark's as well.
inline constexpr bool kListsHaveByteOrderMarks = true;
// A name is UTF-16 text, which the code page's bytes may not spell: the
// batch builds its names from that text, and what it writes for a later
// run (the job log, the jobs still to do) is UTF-8 that says so by its mark.
inline constexpr bool kArgumentsAreText = true;
inline constexpr std::string_view kTextMark = "\xEF\xBB\xBF";
#else
inline constexpr bool kListsHaveByteOrderMarks = false;
inline constexpr bool kArgumentsAreText = false;
inline constexpr std::string_view kTextMark = "";
#endif

// Appends the UTF-8 text an argument stands for: on Windows the UTF-16
// text it came as, from the command line (a value after an option's '='
// too) or from the job this thread keys or runs, and for other bytes the
// text the ANSI code page gives them; on POSIX its bytes as they are.
void argument_name(const char *argument, std::string &utf8);

// The length of the folder part of a name, its last separator included; 0
// for a bare name. On Windows `/` and `\` both end it, found in the UTF-8
// text, where no byte of another character can be either.
std::size_t name_folder_length(std::string_view name);

// Appends the bytes a UTF-8 argument reaches main as: on Windows those
// arguments_from_wide makes of it; on POSIX its bytes as they are.
void argument_bytes(std::string_view utf8, std::string &bytes);

// While one lives, the file functions of its thread open each of
// `arguments` by the UTF-8 name beside it, as a run given those names on
// its command line would, rather than by the bytes the argument holds.
class ArgumentNames {
public:
	ArgumentNames(std::span<const char *const> arguments, std::span<const char *const> names);
	~ArgumentNames();
	ArgumentNames(const ArgumentNames &) = delete;
	ArgumentNames &operator=(const ArgumentNames &) = delete;
	// false when there was no memory to hold the names.
	bool held() const { return held_; }

private:
	bool held_ = true;
};

} // namespace lumacut::os
