// The profile file on POSIX: unnamed temporary files where the file system
// has them (O_TMPFILE), named ones elsewhere, renamed over the target.
#include "os/replace.hpp"
#include "os/cleanup.hpp"
#include "os/posix/posix.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

// Copies text into a Path; false when it does not fit.
bool copy_path(Path &to, const char *text, std::size_t n)
{
	if (n >= kPathMax)
		return false;
	std::memcpy(to.text, text, n);
	to.text[n] = '\0';
	return true;
}

// The folder part of a path, with its slash ("" for a bare name).
std::size_t folder_length(const char *path)
{
	const char *slash = std::strrchr(path, '/');
	return slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
}

} // namespace

int resolve_links(const char *path, Path &target)
{
	if (!copy_path(target, path, std::strlen(path)))
		return ENAMETOOLONG;
	for (int depth = 0; depth < 40; ++depth) {
		Path link;
		ssize_t n = ::readlink(target.text, link.text, kPathMax);
		if (n < 0)
			return errno == EINVAL || errno == ENOENT || errno == ENOTDIR ? 0 : errno;
		if (static_cast<std::size_t>(n) >= kPathMax)
			return ENAMETOOLONG;
		link.text[n] = '\0';
		if (link.text[0] == '/') {
			target = link;
			continue;
		}
		const std::size_t keep = folder_length(target.text);
		if (keep + static_cast<std::size_t>(n) >= kPathMax)
			return ENAMETOOLONG;
		std::memcpy(target.text + keep, link.text, static_cast<std::size_t>(n) + 1);
	}
	return ELOOP;
}

Target inspect(const char *path)
{
	struct stat st;
	if (::stat(path, &st) != 0)
		return Target{TargetKind::missing, 0, 0};
	return Target{S_ISREG(st.st_mode) ? TargetKind::regular : TargetKind::other,
		static_cast<unsigned>(st.st_mode & 07777), static_cast<std::uint64_t>(st.st_nlink)};
}

int check_writable(const char *path)
{
	int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return errno;
	::close(fd);
	return 0;
}

namespace {

// 64 random bits for a temporary name: the clock, the process and a counter
// mixed, so that threads and processes starting at once still differ.
std::uint64_t name_bits()
{
	static std::atomic<std::uint64_t> counter{0};
	struct timespec now {};
	::clock_gettime(CLOCK_REALTIME, &now);
	std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
		static_cast<std::uint64_t>(now.tv_sec) << 30 ^ static_cast<std::uint64_t>(::getpid()) << 40 ^
		counter.fetch_add(0x9E3779B97F4A7C15u);
	// splitmix64's finaliser
	x = (x ^ x >> 30) * 0xBF58476D1CE4E5B9u;
	x = (x ^ x >> 27) * 0x94D049BB133111EBu;
	return x ^ x >> 31;
}

// ".lumacut-" and 12 name characters: hidden, of fixed length, no extension.
constexpr char kTempPrefix[] = ".lumacut-";
constexpr std::size_t kTempChars = 12;

void temp_name(char *at)
{
	static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
	std::memcpy(at, kTempPrefix, sizeof kTempPrefix - 1);
	std::uint64_t bits = name_bits();
	for (std::size_t i = 0; i < kTempChars; ++i, bits >>= 5)
		at[sizeof kTempPrefix - 1 + i] = kAlphabet[bits & 63];
	at[sizeof kTempPrefix - 1 + kTempChars] = '\0';
}

// Tries hidden names beside `target` until try_name(name) answers anything
// but EEXIST; that answer, or ENAMETOOLONG when no name fits.
template <typename Try>
int try_temp_names(const char *target, Path &temp, Try try_name)
{
	const std::size_t keep = folder_length(target);
	if (keep + sizeof kTempPrefix + kTempChars >= kPathMax)
		return ENAMETOOLONG;
	std::memcpy(temp.text, target, keep);
	for (int attempt = 0; attempt < 100; ++attempt) {
		temp_name(temp.text + keep);
		int err = try_name(temp.text);
		if (err != EEXIST)
			return err;
	}
	return EEXIST;
}

// A named temporary file in the folder of `target`.
int create_named_temp(const char *target, std::optional<unsigned> mode, Path &temp, Handle &h)
{
	int fd = -1;
	// 0666 lets the umask shape a new file's mode as a plain create would;
	// umask() itself cannot be read without changing it.
	int err = try_temp_names(target, temp, [&](const char *name) {
		fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		return fd < 0 ? errno : 0;
	});
	if (err != 0)
		return err;
	if (mode && ::fchmod(fd, *mode) != 0) {
		err = errno;
		::close(fd);
		::unlink(temp.text);
		return err;
	}
	h = fd;
	return 0;
}

} // namespace

int create_temp(const char *target, std::optional<unsigned> mode, Path &temp, Handle &h)
{
#ifdef O_TMPFILE
	// An unnamed file takes no entry in the folder until it is complete,
	// so it is never seen half written and never left behind. It is named
	// through /proc, which a chroot may lack.
	Path folder;
	const std::size_t keep = folder_length(target);
	if (!copy_path(folder, keep ? target : ".", keep ? keep : 1))
		return ENAMETOOLONG;
	const bool proc = ::access("/proc/self/fd", X_OK) == 0;
	int fd = proc ? ::open(folder.text, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
	if (fd >= 0) {
		if (mode && ::fchmod(fd, *mode) != 0) {
			int err = errno;
			::close(fd);
			return err;
		}
		temp.text[0] = '\0';
		h = fd;
		return 0;
	}
	// A file system without unnamed files, or a folder that does not exist,
	// is left to the named temporary file to report.
	if (proc && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
		return errno;
#endif
	return create_named_temp(target, mode, temp, h);
}

namespace {

// Gives an unnamed temporary file the name `to`, which must not exist.
int link_unnamed(Handle h, const char *to)
{
	char self[64];
	std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_of(h));
	return ::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// An unnamed file over an existing target: a name beside it first, then
// the rename that replaces the target in one step.
int replace_with_unnamed(Handle h, const char *target)
{
	Path named;
	int err = try_temp_names(target, named, [&](const char *name) { return link_unnamed(h, name); });
	if (err != 0)
		return err;
	int slot = list_temp(named.text);
	err = ::rename(named.text, target) == 0 ? 0 : errno;
	if (err != 0)
		::unlink(named.text);
	unlist_temp(slot);
	return err;
}

} // namespace

int commit_temp(Handle h, const Path &temp, const char *target)
{
	if (temp.text[0] != '\0') {
		int err = close_written(h);
		if (err == 0 && ::rename(temp.text, target) != 0)
			err = errno;
		if (err != 0)
			::unlink(temp.text);
		return err;
	}
	int err = link_unnamed(h, target);
	if (err == EEXIST)
		err = replace_with_unnamed(h, target);
	int closed = close_written(h);
	return err != 0 ? err : closed;
}

Handle create_truncate(const char *path, int &err)
{
	int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	err = fd < 0 ? errno : 0;
	return fd < 0 ? kNoHandle : fd;
}

int write_all(Handle h, const void *bytes, std::size_t n)
{
	const auto *p = static_cast<const char *>(bytes);
	while (n > 0) {
		ssize_t done = ::write(fd_of(h), p, n);
		if (done < 0 && errno == EINTR)
			continue;
		if (done < 0)
			return errno;
		if (done == 0)
			return EIO;
		p += done;
		n -= static_cast<std::size_t>(done);
	}
	return 0;
}

int close_written(Handle h)
{
	// Linux closes the descriptor even when close reports an error, so it
	// is never retried.
	return ::close(fd_of(h)) == 0 || errno == EINTR ? 0 : errno;
}

void remove_file(const char *path)
{
	::unlink(path);
}

bool folder_refuses_new_files(int err)
{
	return err == EACCES || err == EPERM || err == EROFS;
}

} // namespace lumacut::os
