// Where a path leads on POSIX: the folder that holds the file, held open,
// and the file's name in it, with symbolic links followed by hand one
// folder descriptor at a time (no joined text can outgrow the path limit).
// The profile writer makes its temporary file there; lumacut-batch keys
// jobs by it.
#pragma once

#include <cstddef>
#include <sys/stat.h>

namespace lumacut::os {

inline constexpr std::size_t kPathMax = 4096;
inline constexpr std::size_t kNameMax = 256;
// statfs's f_type of /proc.
inline constexpr long kProcSuperMagic = 0x9fa0;
inline constexpr long kFuseSuperMagic = 0x65735546;
// As many links as the kernel follows in one path.
inline constexpr int kMaxLinks = 40;

// Whether the path, or the file a descriptor holds, is on a file system of
// that statfs f_type.
bool on_file_system(const char *path, long type);
bool held_on_file_system(int fd, long type);

// A name of a folder entry: not empty, no slash, not "." or "..".
bool is_plain_name(const char *name);

// The folder part of a path ("." for a bare name, "/" for one in the root)
// and its final name. false when either does not fit.
bool split_path(const char *path, char (&folder)[kPathMax], char (&name)[kNameMax]);

// Replaces a path whose final name is a link with the path its text leads
// to (relative text read from the link's folder): not_a_link where there is
// no link, or nothing, at the path; too_long where the result would not fit.
enum class LinkStep { followed, not_a_link, too_long };
LinkStep follow_final_link(char (&path)[kPathMax]);
// Follows final links until the path names no link; false when a result
// would not fit or there are too many links.
bool follow_final_links(char (&path)[kPathMax]);

// Opens a folder to hold, relative to `at` (AT_FDCWD for the current
// folder); -1 and errno on failure.
int open_folder(int at, const char *text);

void close_quietly(int &fd);

// `shown` is the folder as a path, for a message naming a file in it.
// `through_descriptor`: the way led through a descriptor's link in /proc
// (/dev/fd/3, /dev/stderr), whose file a plain write would write as the
// descriptor holds it.
struct Place {
	int dir = -1;
	char name[kNameMax] = {};
	char shown[kPathMax] = {};
	bool through_descriptor = false;
	Place() = default;
	Place(const Place &) = delete;
	Place &operator=(const Place &) = delete;
	~Place() { close_quietly(dir); }
};

// The place a path leads to once its final name's links are followed. The
// name need not exist (a dangling link leads to the name it would create).
// false when the path does not end in a plain name, a folder cannot be
// opened, or a link leads to something that is not a folder entry (text
// ending in a slash or "..", too many links).
bool locate(const char *path, Place &place);

bool same_inode(const struct stat &a, const struct stat &b);

// Whether the place's name is, right now, the regular file `st`.
bool names_file(const Place &place, const struct stat &st);

} // namespace lumacut::os
