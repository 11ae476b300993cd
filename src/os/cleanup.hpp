// Temporary files in flight and the signals that stop a run: whatever
// stops the process while a profile is being written removes its
// temporary file first.
#pragma once

namespace lumacut::os {

// A temporary profile file is listed while it is written, so that an
// interrupting signal removes it before the process dies. The list is a
// fixed table shared by every thread; both calls are lock-free.
// A path too long for the table (over 2 KiB) is not listed: -1.
int list_temp(const char *path);
void unlist_temp(int slot);
// Removes every listed file; async-signal-safe, for the handlers.
void remove_listed_temps();

// Once per process: a write past the file-size limit fails with EFBIG
// instead of killing the process, and SIGINT, SIGTERM, SIGHUP and SIGPIPE
// remove the listed temporary files before the default action (a signal
// ignored at start stays ignored).
void install_signal_handlers();

} // namespace lumacut::os
