// The descriptors a run opens for itself never take a number that one of
// its paths names as a descriptor (/dev/fd/3, /proc/self/fd/3, or 3 with
// such a folder as the working folder): the caller may have left it
// closed, and a plain open would then find nothing there, never the run's
// own folder or file.
#pragma once

#include <span>

namespace lumacut::os {

// From now on the run's own descriptors go above every number these paths
// name, where a number is free there; the numbers only grow, so the jobs
// of a batch may each add theirs while others run. A number the descriptor
// limit keeps this process from ever opening adds nothing.
void keep_clear_of(std::span<const char *const> paths);

} // namespace lumacut::os
