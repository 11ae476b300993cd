// Job keys on POSIX: the device and inode of the folder the kernel opens
// for a path's folder part, and of the file itself, so links, "..", a
// logical working folder and bind mounts all meet there. Nothing is walked
// by hand: a path that leads through a descriptor link of /proc is a
// barrier, and the kernel says which do.
#include "os/held.hpp"
#include "os/path_keys.hpp"
#include "os/posix/places.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

std::uint64_t key_of(const char *kind, std::uint64_t device, std::uint64_t index)
{
	std::uint64_t h = fnv1a(kind, std::strlen(kind));
	h = fnv1a(&device, sizeof device, h);
	return fnv1a(&index, sizeof index, h) | 1; // never 0
}

bool is_null_device(const struct stat &st)
{
	return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// Whether the folder `held` (stat of `folder`) is on FUSE. Jobs mostly
// name a few folders, so the answer for the last one a thread asked about
// is kept: a folder's file system cannot change while it is the same
// device and inode.
bool on_fuse(const char *folder, const struct stat &held)
{
	thread_local dev_t last_device = 0;
	thread_local ino_t last_inode = 0;
	thread_local bool last_answer = false;
	if (held.st_ino != 0 && held.st_dev == last_device && held.st_ino == last_inode)
		return last_answer;
	struct statfs fs;
	last_answer = ::statfs(folder, &fs) == 0 && fs.f_type == kFuseSuperMagic;
	last_device = held.st_dev;
	last_inode = held.st_ino;
	return last_answer;
}

// The key of the folder that holds a name; 0 where it cannot be had, with
// `missing` where there is no such folder. A FUSE file system may number
// each spelling of a folder apart (exFAT's Dir and DIR): there the folder
// is keyed by its real path, in one letter case.
std::uint64_t folder_key(const char *folder, bool &missing)
{
	struct stat held;
	if (::stat(folder, &held) != 0) {
		missing = errno == ENOENT || errno == ENOTDIR;
		return 0;
	}
	if (!S_ISDIR(held.st_mode))
		return 0;
	if (!on_fuse(folder, held))
		return key_of("name", held.st_dev, held.st_ino);
	char resolved[kPathMax];
	if (!::realpath(folder, resolved))
		return 0;
	return folded_name_hash(resolved, std::strlen(resolved), key_of("fuse", held.st_dev, 0));
}

// Where the kernel says the file that `path` leads to (`st`) is, if that
// name is the file right now.
bool link_target(const char *path, const struct stat &st, char (&target)[kPathMax])
{
	const int fd = ::open(path, O_PATH | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat held, named;
	const bool found = ::fstat(fd, &held) == 0 && same_inode(held, st) && kernel_path(fd, target) &&
		::lstat(target, &named) == 0 && same_inode(named, st);
	::close(fd);
	return found;
}

} // namespace

NameKeys name_keys(const char *path)
{
	NameKeys keys;
	struct stat st;
	bool link = false;
	const bool exists = stat_through_link(path, st, link);
	if (exists && is_null_device(st)) {
		keys.ignored = true;
		return keys;
	}
	if (exists) {
		keys.identity = key_of("file", st.st_dev, st.st_ino);
		keys.read_once = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
	}
	// A descriptor's file may be another job's; and a link whose target
	// does not exist yet creates a name elsewhere. (The kernel's answer
	// costs a descriptor for a moment; a job it leaves short runs again
	// alone, with nothing keyed beside it.)
	keys.barrier = descriptor_path(path) != DescriptorPath::no || (!exists && link);
	// A name that is a link names the file it leads to, which a job naming
	// that file directly keys by its own folder and name; the file's inode
	// alone would not meet it, since each replace of a profile makes a new
	// one. So a link is keyed where the kernel says its file is.
	char target[kPathMax];
	if (link && exists && !keys.barrier) {
		if (!link_target(path, st, target)) {
			keys.barrier = true;
			return keys;
		}
		path = target;
	}
	char folder[kPathMax], name[kNameMax];
	if (!split_path(path, folder, name) || !is_plain_name(name)) {
		keys.barrier = keys.barrier || !exists;
		return keys;
	}
	bool missing = false;
	const std::uint64_t in = folder_key(folder, missing);
	// A folder that does not exist holds nothing any job writes (no job
	// makes one): its name shares no file with anyone. One that cannot be
	// looked at might.
	if (in == 0)
		keys.barrier = keys.barrier || (!exists && !missing);
	else
		keys.name = folded_name_hash(name, std::strlen(name), in) | 1;
	return keys;
}

} // namespace lumacut::os
