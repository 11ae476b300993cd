// The Windows calls a test may change, and the real ones. The table holds
// functions of this file, so it is filled before any constructor runs.
#include "os/windows/calls.hpp"

namespace lumacut::os {

namespace {

BOOL WINAPI replace_file(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
	LPVOID reserved)
{
	return ::ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
}

BOOL WINAPI move_file(LPCWSTR from, LPCWSTR to, DWORD flags)
{
	return ::MoveFileExW(from, to, flags);
}

BOOL WINAPI get_console_mode(HANDLE console, LPDWORD mode)
{
	return ::GetConsoleMode(console, mode);
}

} // namespace

constinit const WindowsCalls kWindowsCalls{replace_file, move_file, 2000, get_console_mode};
constinit WindowsCalls windows_calls = kWindowsCalls;

} // namespace lumacut::os
