// Error numbers and texts on Windows.
#include "os/error.hpp"
#include "os/windows/windows.hpp"

#include <cerrno>
#include <cstring>

namespace lumacut::os {

// Turns a Windows error code into an errno value, and such a value into text in the caller's
// buffer. Conditions given numbers of their own go through own_text before the runtime is asked:
// ERROR_SHARING_VIOLATION becomes kHeldByAnother, which reads "the file is open in another
// program". A further number of that kind needs a case in both switches.
int errno_of(DWORD error)
{
	switch (error) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
	case ERROR_BAD_PATHNAME:
	case ERROR_INVALID_DRIVE:
		return ENOENT;
	case ERROR_ACCESS_DENIED:
		return EACCES;
	case ERROR_SHARING_VIOLATION:
		return kHeldByAnother;
	case ERROR_LOCK_VIOLATION:
		return kLockedByAnother;
	case ERROR_BAD_NETPATH:
		return kNoNetPath;
	case ERROR_NETNAME_DELETED:
		return kNetNameGone;
	case ERROR_BAD_NET_NAME:
		return kNoNetName;
	case ERROR_NOT_READY:
		return kDeviceNotReady;
	case ERROR_WRITE_PROTECT:
		return EROFS;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_FILENAME_EXCED_RANGE:
		return ENAMETOOLONG;
	case ERROR_DIRECTORY:
		return ENOTDIR;
	// Code 0 lands here too, so a failure that left no error code still does not read as success.
	default:
		return EIO;
	}
}

namespace {

// The texts of this edge's own numbers, which the runtime does not know.
const char *own_text(int err)
{
	switch (err) {
	case kHeldByAnother:
		return "the file is open in another program";
	case kLockedByAnother:
		return "the file is locked by another program";
	case kNoNetPath:
		return "the network path was not found";
	case kNetNameGone:
		return "the network name is no longer available";
	case kNoNetName:
		return "the network name cannot be found";
	case kDeviceNotReady:
		return "the device is not ready";
	default:
		return nullptr;
	}
}

} // namespace

// The buffer needs room for at least the terminator; a longer own text is cut, so a size of 8
// gives "the fil".
const char *error_text(int err, char *buf, std::size_t size)
{
	if (const char *own = own_text(err)) {
		::strncpy_s(buf, size, own, _TRUNCATE);
		return buf;
	}
	if (::strerror_s(buf, size, err) != 0)
		buf[0] = '\0';
	return buf;
}

} // namespace lumacut::os
