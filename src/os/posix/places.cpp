#include "os/posix/places.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

void append_shown(Place &place, const char *folder)
{
	if (folder[0] == '/') {
		std::snprintf(place.shown, sizeof place.shown, "%s", folder);
		return;
	}
	const std::size_t n = std::strlen(place.shown);
	std::snprintf(place.shown + n, sizeof place.shown - n, "/%s", folder);
}

bool follow_links(Place &place)
{
	for (int depth = 0; depth < kMaxLinks; ++depth) {
		char link[kPathMax];
		ssize_t n = ::readlinkat(place.dir, place.name, link, sizeof link);
		if (n < 0)
			return errno == EINVAL || errno == ENOENT;
		if (static_cast<std::size_t>(n) >= sizeof link)
			return false;
		link[n] = '\0';
		if (held_on_file_system(place.dir, kProcSuperMagic))
			place.through_descriptor = true;
		char folder[kPathMax], name[kNameMax];
		if (!split_path(link, folder, name) || !is_plain_name(name))
			return false;
		if (std::strchr(link, '/')) {
			int next = open_folder(folder[0] == '/' ? AT_FDCWD : place.dir, folder);
			if (next < 0)
				return false;
			close_quietly(place.dir);
			place.dir = next;
			append_shown(place, folder);
		}
		std::strcpy(place.name, name);
	}
	return false;
}

} // namespace

bool on_file_system(const char *path, long type)
{
	struct statfs fs;
	return ::statfs(path, &fs) == 0 && fs.f_type == type;
}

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
	return ::openat(at, text, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void close_quietly(int &fd)
{
	if (fd >= 0)
		::close(fd);
	fd = -1;
}

bool locate(const char *path, Place &place)
{
	char folder[kPathMax];
	if (!split_path(path, folder, place.name) || !is_plain_name(place.name))
		return false;
	place.dir = open_folder(AT_FDCWD, folder);
	std::snprintf(place.shown, sizeof place.shown, "%s", folder);
	return place.dir >= 0 && follow_links(place);
}

bool same_inode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names_file(const Place &place, const struct stat &st)
{
	struct stat now;
	return ::fstatat(place.dir, place.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
		same_inode(now, st);
}

LinkStep follow_final_link(char (&path)[kPathMax])
{
	char link[kPathMax];
	const ssize_t n = ::readlink(path, link, sizeof link);
	if (n < 0)
		return LinkStep::not_a_link;
	if (static_cast<std::size_t>(n) >= sizeof link)
		return LinkStep::too_long;
	link[n] = '\0';
	const char *slash = link[0] == '/' ? nullptr : std::strrchr(path, '/');
	const std::size_t keep = link[0] == '/' || !slash ? 0 : static_cast<std::size_t>(slash - path) + 1;
	if (keep + static_cast<std::size_t>(n) >= kPathMax)
		return LinkStep::too_long;
	std::memcpy(path + keep, link, static_cast<std::size_t>(n) + 1);
	return LinkStep::followed;
}

bool follow_final_links(char (&path)[kPathMax])
{
	for (int depth = 0; depth < kMaxLinks; ++depth) {
		const LinkStep step = follow_final_link(path);
		if (step != LinkStep::followed)
			return step == LinkStep::not_a_link;
	}
	return false;
}

} // namespace lumacut::os
