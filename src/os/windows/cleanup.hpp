// The table of temporary names in flight, for the Windows replace code.
// A console's stop runs its handler on a thread of its own, so the table
// is guarded by a lock that the handler takes too.
#pragma once

#include <windows.h>

namespace lumacut::os {

// Holds the handler off while a temporary name is made or removed together
// with its entry in the table.
class NamingWindow {
public:
	NamingWindow();
	~NamingWindow();
	NamingWindow(const NamingWindow &) = delete;
	NamingWindow &operator=(const NamingWindow &) = delete;
};

inline constexpr int kNoSlot = -1;

// Lists the file at `path`, which must stay valid until unlist_temp; call
// inside a NamingWindow, before the file is created.
int list_temp(const wchar_t *path);
void unlist_temp(int slot);

// The console's stop handler: for Ctrl-C, Ctrl-Break, a closed window, a
// logoff or a shutdown it removes the listed files and ends the process
// with STATUS_CONTROL_C_EXIT. Called by the system on a thread of its own.
BOOL WINAPI on_console_stop(DWORD event);

} // namespace lumacut::os
