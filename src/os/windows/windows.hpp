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

// The errno a C runtime would give for the Windows errors a run can meet.
int errno_of(DWORD error);

inline int last_errno()
{
	return errno_of(::GetLastError());
}

struct WidePath;

// A handle for asking about a file (or folder) without reading it.
HANDLE open_for_query(const WidePath &path);
std::optional<FileId> id_of(HANDLE h);
std::optional<FileId> path_identity(const WidePath &path);

} // namespace lumacut::os
