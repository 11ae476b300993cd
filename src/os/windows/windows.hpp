// Helpers the Windows files of the system edge share. Every file function
// is a wide one, given a path from wide_path (os/windows/paths.hpp).
#pragma once

#include "os/identity.hpp"

#include <cstddef>
#include <cstring>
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

struct WidePath;

// A handle for asking about a file (or folder) without reading it.
HANDLE open_for_query(const wchar_t *path);
std::optional<FileId> id_of(HANDLE h);
std::optional<FileId> path_identity(const WidePath &path);
std::optional<FileId> path_identity(const wchar_t *path);

} // namespace lumacut::os
