// Helpers the Windows files of the system edge share. Every file function
// is a wide one, given a path from wide_path (os/windows/paths.hpp).
#pragma once

#include "os/identity.hpp"

#include <cstddef>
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
// where its EACCES would hide what a user can do about it (close the other
// program), a number of this edge's own, beyond the runtime's, which
// error_text names.
int errno_of(DWORD error);
inline constexpr int kHeldByAnother = 0x10000 + ERROR_SHARING_VIOLATION;
inline constexpr int kLockedByAnother = 0x10000 + ERROR_LOCK_VIOLATION;

inline int last_errno()
{
	return errno_of(::GetLastError());
}

struct WidePath;

// A handle for asking about a file (or folder) without reading it.
HANDLE open_for_query(const wchar_t *path);
std::optional<FileId> id_of(HANDLE h);
std::optional<FileId> path_identity(const WidePath &path);
std::optional<FileId> path_identity(const wchar_t *path);

} // namespace lumacut::os
