// Windows calls through a table that a test may change: the ones that put
// a finished profile in place, to make one fail as an indexer or a virus
// scanner holding the file makes it fail, without such a program; and the
// one that tells a console, to give a run the console it would meet.
#pragma once

#include <windows.h>

namespace lumacut::os {

struct WindowsCalls {
	BOOL(WINAPI *replace_file)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
		LPVOID exclude, LPVOID reserved);
	BOOL(WINAPI *move_file)(LPCWSTR from, LPCWSTR to, DWORD flags);
	// How long a file another program holds is waited for.
	DWORD hold_ms;
	BOOL(WINAPI *get_console_mode)(HANDLE console, LPDWORD mode);
};

// The calls in use; kWindowsCalls are the real ones.
extern WindowsCalls windows_calls;
extern const WindowsCalls kWindowsCalls;

} // namespace lumacut::os
