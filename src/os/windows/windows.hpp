// Helpers the Windows files of the system edge share. Every file function
// is a wide one, given a path from wide_path.
#pragma once

#include "os/identity.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <windows.h>

namespace lumacut::os {

inline HANDLE win(Handle h)
{
	return reinterpret_cast<HANDLE>(h);
}

inline Handle ours(HANDLE h)
{
	return h == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<Handle>(h);
}

// One ReadFile or WriteFile at most 1 GiB long, so the count fits a DWORD.
inline constexpr std::size_t kMaxRequest = std::size_t{1} << 30;

// The errno a C runtime would give for the Windows errors a run can meet;
// where its EACCES or EIO would hide what a user can do about it (close the
// other program, reach the share again, ready the drive), a number of this
// edge's own, beyond the runtime's, which error_text names.
int errno_of(DWORD error);
inline constexpr int kHeldByAnother = 0x10000 + ERROR_SHARING_VIOLATION;
inline constexpr int kLockedByAnother = 0x10000 + ERROR_LOCK_VIOLATION;
inline constexpr int kNoNetPath = 0x10000 + ERROR_BAD_NETPATH;
inline constexpr int kNetNameGone = 0x10000 + ERROR_NETNAME_DELETED;
inline constexpr int kNoNetName = 0x10000 + ERROR_BAD_NET_NAME;
inline constexpr int kDeviceNotReady = 0x10000 + ERROR_NOT_READY;

inline int last_errno()
{
	return errno_of(::GetLastError());
}

// `wide` in the code page, always terminated within `size` bytes: a name
// too long for the buffer is cut short after its last whole character that
// fits (a DBCS lead byte or a UTF-8 sequence is never split), where one
// call into a buffer too small would leave it unterminated.
inline void narrow_into(UINT code_page, const wchar_t *wide, char *buf, std::size_t size)
{
	if (size == 0)
		return;
	std::size_t used = 0;
	for (const wchar_t *at = wide; *at;) {
		const int units = IS_HIGH_SURROGATE(at[0]) && IS_LOW_SURROGATE(at[1]) ? 2 : 1;
		char one[8];
		const int n = ::WideCharToMultiByte(code_page, 0, at, units, one, sizeof one, nullptr, nullptr);
		if (n <= 0 || used + static_cast<std::size_t>(n) >= size)
			break;
		std::memcpy(buf + used, one, static_cast<std::size_t>(n));
		used += static_cast<std::size_t>(n);
		at += units;
	}
	buf[used] = '\0';
}

// ---- paths ----
//
// Paths as Windows' wide file functions take them. The run keeps every path
// as the bytes it prints, in the ANSI code page, as the C runtime would have
// handed them over; each command-line argument keeps beside them the UTF-16
// text it came as, so a name the code page cannot show still opens its own
// file rather than the look-alike its bytes spell.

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

// Opens `path` as the run opens the files it reads and its records: shared
// for reading, writing and deletion, so no other program is kept from the
// file. INVALID_HANDLE_VALUE, with `err` the error a plain open would give,
// on failure.
HANDLE open_shared(const char *path, DWORD access, DWORD disposition, int &err);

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

// ---- which file a path names ----

// A handle for asking about a file (or folder) without reading it.
HANDLE open_for_query(const wchar_t *path);
std::optional<FileId> id_of(HANDLE h);
std::optional<FileId> path_identity(const WidePath &path);
std::optional<FileId> path_identity(const wchar_t *path);

// Whether the name is the file's own, not a link to it (a symbolic link, a
// Unix link under Wine): ReplaceFile would replace the link, or under Wine
// remove its target, so such a file is written in place, where the link
// leads. The path the system has for the opened file says where it is: the
// name given must be its name but for case, in the folder given (a
// junction on the way leads to that folder). A short name, and a folder
// not known to be the one given, write in place, which a plain write would
// do anyway. The name takes the folder's own spelling: the replace then
// keeps the name the folder shows, as a plain write does.
bool take_own_name(WidePath &path, HANDLE gate);

// A stream of a file ("p.csv:s"): a move cannot make one.
bool names_stream(const WidePath &path);

} // namespace lumacut::os
