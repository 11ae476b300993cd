// The system calls that write the profile file, through a table that a test
// may change to make any one of them fail (interrupted, short, out of
// space, refused) without a full disk or a second user.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>

namespace lumacut::os {

struct SystemCalls {
	int (*open)(const char *path, int flags, mode_t mode);
	int (*openat)(int dir, const char *path, int flags, mode_t mode);
	ssize_t (*write)(int fd, const void *bytes, std::size_t n);
	int (*close)(int fd);
	int (*linkat)(int from_dir, const char *from, int to_dir, const char *to, int flags);
	int (*renameat)(int from_dir, const char *from, int to_dir, const char *to);
	int (*unlinkat)(int dir, const char *name, int flags);
	int (*fchown)(int fd, uid_t uid, gid_t gid);
	int (*fchmod)(int fd, mode_t mode);
	int (*fsetxattr)(int fd, const char *name, const void *value, std::size_t size, int flags);
	int (*ftruncate)(int fd, off_t size);
	// fcntl's record locks: F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK.
	int (*lock)(int fd, int command, struct flock *range);
	int (*fallocate)(int fd, int mode, off_t offset, off_t length);
	int (*flock)(int fd, int operation);
	// Makes `to` share all of `from`'s blocks (FICLONE): 0, or -1 and errno.
	int (*clone)(int to, int from);
};

// The calls in use; kSystemCalls are the real ones.
extern SystemCalls system_calls;
extern const SystemCalls kSystemCalls;

} // namespace lumacut::os
