// Helpers the POSIX files of the system edge share.
#pragma once

#include "os/identity.hpp"

#include <cstddef>
#include <sys/stat.h>

namespace lumacut::os {

inline int fd_of(Handle h)
{
	return static_cast<int>(h);
}

inline FileId id_of(const struct stat &st)
{
	return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// ---- places ----
//
// Where a file lives: the folder that holds it, held open, and its name
// there. Every path is resolved by the kernel; a place is only ever taken
// once the kernel says its name is the file in question.

inline constexpr std::size_t kPathMax = 4096;
inline constexpr std::size_t kNameMax = 256;
inline constexpr long kFuseSuperMagic = 0x65735546;
inline constexpr long kProcSuperMagic = 0x9fa0;

// Whether the file a descriptor holds is on a file system of that statfs
// f_type.
bool held_on_file_system(int fd, long type);

// A name of a folder entry: not empty, no slash, not "." or "..".
bool is_plain_name(const char *name);

// The folder part of a path ("." for a bare name, "/" for one in the root)
// and its final name. false when either does not fit.
bool split_path(const char *path, char (&folder)[kPathMax], char (&name)[kNameMax]);

// Opens a folder to hold, relative to `at` (AT_FDCWD for the current
// folder); -1 and errno on failure.
int open_folder(int at, const char *text);

void close_quietly(int &fd);

// `shown` is the folder as a path, for a message naming a file in it.
struct Place {
	int dir = -1;
	char name[kNameMax] = {};
	char shown[kPathMax] = {};
	Place() = default;
	Place(const Place &) = delete;
	Place &operator=(const Place &) = delete;
	~Place() { close_quietly(dir); }
};

// The place of a path's final name, in the folder the kernel opens for the
// path's folder part; the name need not exist. false when the path does not
// end in a plain name or the folder cannot be opened.
bool place_of_name(const char *path, Place &place);

// Where the kernel says the file a descriptor holds is: the path it shows
// in /proc/self/fd, which may be stale (a file renamed, a folder moved, a
// mount covering it) and is checked by the caller.
bool kernel_path(int fd, char (&path)[kPathMax]);

// The place of the regular file `st` that descriptor `fd` holds, where the
// kernel says it is (/proc/self/fd). false where that name is not the file
// (renamed, moved, covered by a mount, outside this root) or /proc is not
// there.
bool place_of_open_file(int fd, const struct stat &st, Place &place);

bool same_inode(const struct stat &a, const struct stat &b);

// stat() of the file `path` leads to, looking at the name itself first so
// that only a link costs a second call; `link` says whether the name is one.
// On failure errno is that of the call that failed.
bool stat_through_link(const char *path, struct stat &st, bool &link);

// Whether the place's name is, right now, the regular file `st`.
bool names_file(const Place &place, const struct stat &st);

// Where the regular file the gate opened has a name of its own that a
// rename may replace: the path's own folder where its final name is the
// file, else where the kernel says the file is, unless the path reaches it
// through a descriptor (/dev/stdout, /dev/fd/3), whose file a plain write
// writes as the descriptor holds it.
bool find_place(const char *path, int gate, const struct stat &st, Place &place);

} // namespace lumacut::os
