/*
 * Turns a path into a folder held open plus a final name, and checks by device and inode that the
 * name is still a given file. place_of_open_file starts from a descriptor instead: it takes the
 * path /proc/self/fd shows, opens its folder like that of any other path, and accepts the place
 * only if names_file agrees.
 */
#include "os/posix/places.hpp"
#include "os/posix/descriptors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace lumacut::os {

bool held_on_file_system(int fd, long type)
{
	struct statfs fs;
	return ::fstatfs(fd, &fs) == 0 && fs.f_type == type;
}

bool is_plain_name(const char *name)
{
	return *name && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool split_path(const char *path, char (&folder)[kPathMax], char (&name)[kNameMax])
{
	const char *slash = std::strrchr(path, '/');
	const char *last = slash ? slash + 1 : path;
	// Bytes of folder to copy: "dir/b" keeps 3, "/b" keeps 1 (the slash itself), and "b" keeps 0,
	// which becomes "." below.
	const std::size_t keep = !slash ? 0 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
	if (keep >= kPathMax || std::strlen(last) >= kNameMax)
		return false;
	std::memcpy(folder, keep ? path : ".", keep ? keep : 1);
	folder[keep ? keep : 1] = '\0';
	std::strcpy(name, last);
	return true;
}

int open_folder(int at, const char *text)
{
	return clear_of_named(::openat(at, text, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

void close_quietly(int &fd)
{
	if (fd >= 0)
		::close(fd);
	fd = -1;
}

bool place_of_name(const char *path, Place &place)
{
	char folder[kPathMax];
	if (!split_path(path, folder, place.name) || !is_plain_name(place.name)) {
		errno = ENAMETOOLONG;
		return false;
	}
	// A Place may be filled again: its earlier descriptor is closed first, or it would leak.
	close_quietly(place.dir);
	place.dir = open_folder(AT_FDCWD, folder);
	std::snprintf(place.shown, sizeof place.shown, "%s", folder);
	return place.dir >= 0;
}

bool kernel_path(int fd, char (&path)[kPathMax])
{
	char link[64];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	const ssize_t n = ::readlink(link, path, sizeof path);
	// readlink cuts long text silently and adds no NUL, so a full buffer counts as too long. Pipes
	// and sockets show text without a leading slash.
	if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path || path[0] != '/')
		return false;
	path[n] = '\0';
	return true;
}

bool place_of_open_file(int fd, const struct stat &st, Place &place)
{
	char shown[kPathMax];
	return kernel_path(fd, shown) && place_of_name(shown, place) && names_file(place, st);
}

bool stat_through_link(const char *path, struct stat &st, bool &link)
{
	const bool named = ::lstat(path, &st) == 0;
	// Taken before stat() overwrites st with the target.
	link = named && S_ISLNK(st.st_mode);
	return named && (!link || ::stat(path, &st) == 0);
}

bool same_inode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names_file(const Place &place, const struct stat &st)
{
	struct stat now;
	// Without following links, a link put at this name fails S_ISREG even if it leads to the same
	// file.
	return ::fstatat(place.dir, place.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
		same_inode(now, st);
}

} // namespace lumacut::os
