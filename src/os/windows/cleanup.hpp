// The table of temporary names in flight, and the writes in place under
// way, for the Windows replace code. A console's stop runs its handler on a
// thread of its own, so both are guarded by locks that the handler takes
// too.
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

// Marks a file being written over in place, from its first new byte to
// its last or to its old bytes put back: a stop waits for it a while
// before it ends the process, and none starts once a stop has come.
class InPlaceWindow {
public:
	InPlaceWindow();
	~InPlaceWindow();
	InPlaceWindow(const InPlaceWindow &) = delete;
	InPlaceWindow &operator=(const InPlaceWindow &) = delete;
};

inline constexpr int kNoSlot = -1;

// Lists the file at `path`, which must stay valid until unlist_temp; call
// inside a NamingWindow, before the file is created.
int list_temp(const wchar_t *path);
void unlist_temp(int slot);

// The console's stop handler: for Ctrl-C, Ctrl-Break, a closed window, a
// logoff or a shutdown it waits up to 2 s for the writes in place under
// way, removes the listed files and ends the process with
// STATUS_CONTROL_C_EXIT. Called by the system on a thread of its own, once
// per event: a stop that comes while another is handled waits for the
// process to end.
BOOL WINAPI on_console_stop(DWORD event);

} // namespace lumacut::os
