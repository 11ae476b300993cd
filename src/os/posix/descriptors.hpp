// Moving a descriptor the run keeps for itself above the numbers its paths
// name (os/descriptors.hpp), for the POSIX files that open one.
#pragma once

namespace lumacut::os {

// fd itself where it is clear of them, or a failed open (-1, errno kept);
// else a duplicate above them, with fd closed. Where no number is free
// there (a tight ulimit -n), fd keeps its number.
int clear_of_named(int fd);

} // namespace lumacut::os
