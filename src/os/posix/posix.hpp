// Helpers the POSIX files of the system edge share.
#pragma once

#include "os/identity.hpp"

#include <sys/stat.h>

namespace lumacut::os {

inline int fd_of(Handle h)
{
	return static_cast<int>(h);
}

inline FileId id_of(const struct stat &st)
{
	return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

} // namespace lumacut::os
