// Windows calls through a table that a test may change, to make one fail as
// a full disk, an indexer or a virus scanner holding the file, or a share
// without file ids makes it fail, without any of them: the ones that open,
// write, identify and put in place a profile; the ones a stop waits and
// ends the process with;
// and the one that tells a console, to give a run the console it would meet.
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
	// The profile's own name opened for writing.
	HANDLE(WINAPI *create_file)(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
		DWORD disposition, DWORD flags, HANDLE model);
	// A file written in place, opened again to read its old bytes.
	HANDLE(WINAPI *reopen_file)(HANDLE h, DWORD access, DWORD share, DWORD flags);
	BOOL(WINAPI *write_file)(HANDLE h, LPCVOID bytes, DWORD n, LPDWORD done, LPOVERLAPPED at);
	// Asked for FileIdInfo.
	BOOL(WINAPI *file_information)(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
	// A stop's waits: for the writes in place under way, and a later stop's
	// for the first one's end.
	DWORD(WINAPI *wait_for_object)(HANDLE h, DWORD ms);
	// How a stop ends the process; a test's returns, to look at what the
	// stop did.
	void(WINAPI *exit_process)(UINT status);
};

// The calls in use; kWindowsCalls are the real ones.
extern WindowsCalls windows_calls;
extern const WindowsCalls kWindowsCalls;

} // namespace lumacut::os
