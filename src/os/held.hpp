// Files a run holds for itself: the stand-ins for closed standard
// descriptors, and in lumacut-batch the job list. A lone lumacut has none of
// them, so a path that reaches one through a descriptor link of /proc
// (/dev/stdin, /dev/fd/3, /proc/self/fd/3) names nothing, as it would for a
// descriptor the run does not have. A plain path to the list file still
// names it, as it would for lumacut.
//
// Which file a path reaches is the kernel's answer (stat, fstat of what was
// opened); whether it went through a descriptor link on the way is asked of
// the kernel too (openat2 with RESOLVE_NO_MAGICLINKS).
#pragma once

#include "os/identity.hpp"

#include <cstdio>

namespace lumacut::os {

// Adds the file an open handle holds. Called before any other thread
// starts; a handful at most.
void hold_file(Handle h);

// Whether the file `id`, reached through `path`, is one the run holds for
// itself and the path leads there through a descriptor link. Costs nothing
// beyond a comparison unless the file is one of them.
bool names_held_file(const char *path, const FileId &id);

// Whether a held file is a pipe, FIFO or terminal, which an open of its
// path may wait for: then a path is asked about before it is opened.
bool holds_streams();

enum class DescriptorPath {
	no,      // the kernel resolves the path without a descriptor link
	yes,     // a descriptor link (/proc/PID/fd/N, cwd, root) is on its way
	unknown, // the system cannot say (no openat2, or a filter refuses it)
};
// Whether the path leads through a descriptor link, as its final name or as
// a folder on its way (/dev/fd/3/p.csv).
DescriptorPath descriptor_path(const char *path);

// Whether this system answers descriptor_path (asked once).
bool descriptor_paths_known();

} // namespace lumacut::os
