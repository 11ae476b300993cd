// The system's error numbers as text.
#pragma once

#include <cstddef>

namespace lumacut::os {

// The system's error number (errno, or a Windows error mapped to errno) as a
// text in buf. Thread-safe, unlike std::strerror.
const char *error_text(int err, char *buf, std::size_t size);

// Whether this thread has been refused a descriptor (EMFILE, ENFILE) for a
// failure it reported since it last asked, and the input it opened meanwhile
// can be read again (not a pipe, FIFO or device, whose bytes a run takes
// away); asking clears both. lumacut-batch runs such a job again once
// another job has given its descriptors back.
bool ran_short();
// Notes a shortage in a failure the system edge reports.
void note_refused(int err);
// Notes an input whose bytes cannot be read a second time.
void note_read_once();

} // namespace lumacut::os
