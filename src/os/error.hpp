// The system's error numbers as text.
#pragma once

#include <cstddef>

namespace lumacut::os {

// The system's error number (errno, or a Windows error mapped to errno) as a
// text in buf. Thread-safe, unlike std::strerror.
const char *error_text(int err, char *buf, std::size_t size);

// Whether this thread has been refused a descriptor (EMFILE, ENFILE) or
// room on a disk (ENOSPC, EDQUOT) for a failure it reported since it last
// asked; asking clears it. lumacut-batch runs such a job again once another
// job has given its descriptors, or its temporary file's room, back.
bool ran_short();
// Notes a shortage in a failure the system edge reports.
void note_refused(int err);

} // namespace lumacut::os
