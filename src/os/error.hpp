// The system's error numbers as text.
#pragma once

#include <cstddef>

namespace lumacut::os {

// The system's error number (errno, or a Windows error mapped to errno) as a
// text in buf. Thread-safe, unlike std::strerror.
const char *error_text(int err, char *buf, std::size_t size);

} // namespace lumacut::os
