// The Windows calls that put a finished profile in place, through a table
// that a test may change to make one fail as an indexer or a virus scanner
// holding the file makes it fail, without such a program.
#pragma once

#include <windows.h>

namespace lumacut::os {

struct WindowsCalls {
	BOOL(WINAPI *replace_file)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
		LPVOID exclude, LPVOID reserved);
	BOOL(WINAPI *move_file)(LPCWSTR from, LPCWSTR to, DWORD flags);
	// How long a file another program holds is waited for.
	DWORD hold_ms;
};

// The calls in use; kWindowsCalls are the real ones.
extern WindowsCalls windows_calls;
extern const WindowsCalls kWindowsCalls;

} // namespace lumacut::os
