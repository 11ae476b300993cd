// Thread stacks on Windows: reserved, not committed, so a default stack
// costs little.
#include "os/threads.hpp"

namespace lumacut::os {

void prepare_for_threads() {}

} // namespace lumacut::os
