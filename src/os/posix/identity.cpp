// File identity on POSIX: device and inode.
#include "os/identity.hpp"
#include "os/descriptors.hpp"
#include "os/path_keys.hpp"
#include "os/posix/places.hpp"
#include "os/posix/posix.hpp"

#include <cstdio>
#include <cstring>

namespace lumacut::os {

std::optional<FileId> file_identity(const char *path)
{
	struct stat st;
	if (::stat(path, &st) != 0 || names_disowned_descriptor(path))
		return std::nullopt;
	return id_of(st);
}

namespace {

bool alike(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_size == b.st_size &&
		a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
		a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool is_ascii_letter(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The name with its ASCII letters in the other case: all of them, or the
// first alone where all of them would spell `avoid`; false where neither
// is a third spelling.
bool other_spelling(const char *name, const char *avoid, char (&spelled)[kNameMax])
{
	for (bool all : {true, false}) {
		std::strcpy(spelled, name);
		bool changed = false;
		for (char *c = spelled; *c && (all || !changed); ++c)
			if (is_ascii_letter(*c)) {
				*c = static_cast<char>(*c ^ 0x20);
				changed = true;
			}
		if (changed && std::strcmp(spelled, avoid) != 0)
			return true;
	}
	return false;
}

// Whether the folder that holds a's file ignores case: a third spelling of
// its name, neither a's nor b's, finds a file alike. A folder that tells
// case apart has no such file, unless a third file so named and alike is
// there too.
bool folder_ignores_case(const char *a, const char *b, const struct stat &sa)
{
	char path_a[kPathMax], path_b[kPathMax], folder[kPathMax], name_a[kNameMax], name_b[kNameMax];
	char other_folder[kPathMax], spelled[kNameMax], probe[kPathMax];
	if (std::strlen(a) >= kPathMax || std::strlen(b) >= kPathMax)
		return false;
	std::strcpy(path_a, a);
	std::strcpy(path_b, b);
	if (!follow_final_links(path_a) || !follow_final_links(path_b) || !split_path(path_a, folder, name_a) || !split_path(path_b, other_folder, name_b) ||
		!other_spelling(name_a, name_b, spelled))
		return false;
	const int n = std::snprintf(probe, sizeof probe, "%s/%s", folder, spelled);
	struct stat found;
	return n > 0 && static_cast<std::size_t>(n) < sizeof probe && ::stat(probe, &found) == 0 && alike(found, sa);
}

// Whether two existing files, found by stat, are one.
bool one_file(const char *a, const char *b, const struct stat &sa, const struct stat &sb)
{
	if (id_of(sa) == id_of(sb))
		return true;
	// Elsewhere an inode number is the file's own, whatever its spelling:
	// files alike in size and times are still two files.
	if (!alike(sa, sb) || !on_file_system(a, kFuseSuperMagic))
		return false;
	const NameKeys ka = name_keys(a), kb = name_keys(b);
	return ka.name != 0 && ka.name == kb.name && folder_ignores_case(a, b, sa);
}

} // namespace

bool same_file(const char *a, const char *b)
{
	// A path through a disowned descriptor names nothing; asked only of a
	// match, since the question costs system calls and a match is rare.
	struct stat sa, sb;
	return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && one_file(a, b, sa, sb) &&
		!names_disowned_descriptor(a) && !names_disowned_descriptor(b);
}

std::optional<FileId> handle_identity(Handle h)
{
	struct stat st;
	if (::fstat(fd_of(h), &st) != 0)
		return std::nullopt;
	return id_of(st);
}

} // namespace lumacut::os
