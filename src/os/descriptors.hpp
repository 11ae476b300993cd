// Paths that name one of this process's own descriptors: /dev/stdin,
// /dev/fd/3, /proc/self/fd/3. A run may meet through them only what a lone
// lumacut started the same way would have there: not the null device that
// stands in for a standard descriptor that was closed at start, and in
// lumacut-batch not the job list or another job's files. Through such a
// descriptor a path names nothing, as it would for a plain open.
#pragma once

#include "os/input.hpp"

namespace lumacut::os {

// A standard descriptor that is not a lone lumacut's to use: the null
// device standing in for a closed one, or lumacut-batch's job list.
void disown_descriptor(int fd);
// lumacut-batch: a job list read from standard input's pipe or terminal
// under another name (/dev/stdin) makes standard input the list's too.
void disown_standard_input_if_list(Handle list);
// lumacut-batch: every descriptor not open now is the batch's own.
void disown_later_descriptors();
// Whether the path leads through a disowned descriptor, as its final name
// or as a folder on its way (/dev/fd/3/p.csv), links followed; then opening
// it fails as for a missing file.
bool names_disowned_descriptor(const char *path);

} // namespace lumacut::os
