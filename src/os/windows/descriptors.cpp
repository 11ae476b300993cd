// Windows paths name no process's handles, so a run's own handles need no
// room kept clear.
#include "os/descriptors.hpp"

namespace lumacut::os {

void keep_clear_of(std::span<const char *const>) {}

} // namespace lumacut::os
