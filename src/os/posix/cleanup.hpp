// The table of temporary names in flight, for the POSIX replace code: each
// entry is the folder's descriptor and the short hidden name in it, so a
// name is removed with unlinkat however long the folder's path is.
#pragma once

#include <signal.h>

namespace lumacut::os {

// Holds stops off while a temporary name is made or removed together with
// its entry in the table: a single-threaded run blocks the stop signals; a
// threaded one shares a lock that the thread handling a stop takes whole.
class NamingWindow {
public:
	NamingWindow();
	~NamingWindow();
	NamingWindow(const NamingWindow &) = delete;
	NamingWindow &operator=(const NamingWindow &) = delete;

private:
	bool threaded_;
	sigset_t blocked_; // the signal mask to restore
};

// Held, inside a NamingWindow, while a regular file is written in place,
// from the first byte written over the old ones until the new ones are
// whole or the old ones are back: a job-control stop (Ctrl-Z, SIGTTIN,
// SIGTTOU) that comes meanwhile stops the process only once the last such
// window of the process has closed, so a stopped run never shows a torn
// file. Outside these windows, and for FIFOs and terminals, Ctrl-Z stops
// the run at once.
class InPlaceWindow {
public:
	InPlaceWindow();
	~InPlaceWindow();
	InPlaceWindow(const InPlaceWindow &) = delete;
	InPlaceWindow &operator=(const InPlaceWindow &) = delete;
};

inline constexpr int kNoSlot = -1;

// Lists `name` in the folder `dir`; call inside the NamingWindow in which
// the name is made (replace.cpp's make_listed), so that no stop comes
// between the two. The descriptor and the name's bytes must stay as they
// are until unlist_temp.
int list_temp(int dir, const char *name);
void unlist_temp(int slot);

} // namespace lumacut::os
