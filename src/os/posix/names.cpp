// Job keys on POSIX: the folder's device and inode through a descriptor the
// kernel opened, so links, "..", a logical working folder and bind mounts
// all meet there.
#include "os/names.hpp"
#include "os/posix/places.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace lumacut::os {

namespace {

constexpr long kProcMagic = 0x9fa0;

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

// Descriptor links and other magic names of /proc do not say where their
// file lives.
bool on_proc(int dir)
{
	struct statfs fs;
	return ::fstatfs(dir, &fs) == 0 && fs.f_type == kProcMagic;
}

} // namespace

NameKeys name_keys(const char *path)
{
	NameKeys keys;
	struct stat st;
	if (::stat(path, &st) == 0) {
		if (is_null_device(st)) {
			keys.ignored = true;
			return keys;
		}
		keys.identity = key_of("file", st.st_dev, st.st_ino);
	}
	Place place;
	struct stat folder;
	if (!locate(path, place) || on_proc(place.dir) || ::fstat(place.dir, &folder) != 0) {
		keys.barrier = true;
		return keys;
	}
	keys.name = folded_name_hash(place.name, std::strlen(place.name),
		key_of("name", folder.st_dev, folder.st_ino)) | 1;
	return keys;
}

} // namespace lumacut::os
