// Job keys on POSIX: the device and inode of the folder the kernel finds for
// a path, so links, "..", a logical working folder and bind mounts all meet
// there. Keying opens no descriptor (stat, readlink): it runs beside jobs
// that may be short of descriptors, and must not be what they lack.
#include "os/path_keys.hpp"
#include "os/posix/places.hpp"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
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
		keys.read_once = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
	}
	char target[kPathMax], folder[kPathMax], name[kNameMax];
	struct stat held;
	const std::size_t n = std::strlen(path);
	if (n >= sizeof target) {
		keys.barrier = true;
		return keys;
	}
	std::memcpy(target, path, n + 1);
	if (!follow_final_links(target) || !split_path(target, folder, name) || !is_plain_name(name) ||
		// Descriptor links and other magic names of /proc do not say
		// where their file lives.
		on_file_system(folder, kProcSuperMagic) || ::stat(folder, &held) != 0 || !S_ISDIR(held.st_mode)) {
		keys.barrier = true;
		return keys;
	}
	std::uint64_t folder_key = key_of("name", held.st_dev, held.st_ino);
	if (on_file_system(folder, kFuseSuperMagic)) {
		// A FUSE file system may number each spelling of a folder apart
		// (exFAT's Dir and DIR): the folder is keyed by its path, links
		// and ".." resolved, in one letter case.
		char resolved[kPathMax];
		if (!::realpath(folder, resolved)) {
			keys.barrier = true;
			return keys;
		}
		folder_key = folded_name_hash(resolved, std::strlen(resolved), key_of("fuse", held.st_dev, 0));
	}
	keys.name = folded_name_hash(name, std::strlen(name), folder_key) | 1;
	return keys;
}

} // namespace lumacut::os
