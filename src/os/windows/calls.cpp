// The Windows calls a test may change, and the real ones. The table holds
// functions of this file, so it is filled before any constructor runs.
#include "os/windows/calls.hpp"

namespace lumacut::os {

namespace {

// Each function passes its arguments unchanged to one Win32 call and returns at once, so the
// caller's GetLastError still reads that call's error; exit_process alone picks its own target,
// the current process. kWindowsCalls gathers them as a constant, and windows_calls starts as a
// copy that callers such as on_console_stop and id_of go through. A test's replacement thus takes
// effect at the next call.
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

HANDLE WINAPI create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
	DWORD disposition, DWORD flags, HANDLE model)
{
	return ::CreateFileW(path, access, share, security, disposition, flags, model);
}

HANDLE WINAPI reopen_file(HANDLE h, DWORD access, DWORD share, DWORD flags)
{
	return ::ReOpenFile(h, access, share, flags);
}

BOOL WINAPI write_file(HANDLE h, LPCVOID bytes, DWORD n, LPDWORD done, LPOVERLAPPED at)
{
	return ::WriteFile(h, bytes, n, done, at);
}

BOOL WINAPI file_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
	return ::GetFileInformationByHandleEx(h, kind, info, size);
}

DWORD WINAPI wait_for_object(HANDLE h, DWORD ms)
{
	return ::WaitForSingleObject(h, ms);
}

// TerminateProcess runs no atexit work and no DLL detach routines, which on_console_stop relies
// on: it comes here with naming still locked.
void WINAPI exit_process(UINT status)
{
	::TerminateProcess(::GetCurrentProcess(), status);
}

} // namespace

constinit const WindowsCalls kWindowsCalls{.replace_file = replace_file,
	.move_file = move_file,
	.hold_ms = 2000,
	.get_console_mode = get_console_mode,
	.create_file = create_file,
	.reopen_file = reopen_file,
	.write_file = write_file,
	.file_information = file_information,
	.wait_for_object = wait_for_object,
	.exit_process = exit_process};
// The entries are plain, not atomic, so change one only while no other thread may be calling
// through the table.
constinit WindowsCalls windows_calls = kWindowsCalls;

} // namespace lumacut::os
