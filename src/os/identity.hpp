// Which file a path names, whatever path or link reaches it: its identity,
// the files a run holds for itself, and the keys that tell lumacut-batch
// when two jobs' paths may name one file.
#pragma once

#include "os/input.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumacut::os {

// ---- identity ----

// Device and inode, or volume and file index; links followed.
struct FileId {
	std::uint64_t device;
	std::uint64_t index;
	// Windows: the upper half of a 128-bit file id, and whether the id is
	// the older 64-bit file index instead, which is never compared equal
	// to a 128-bit one.
	std::uint64_t index_high = 0;
	bool short_index = false;
	friend bool operator==(const FileId &, const FileId &) = default;
};
std::optional<FileId> file_identity(const char *path);
std::optional<FileId> handle_identity(Handle h);

// What opening an input found out from its own look at the file: what names
// it, and its size where regular_file_size would give one.
struct InputFacts {
	std::optional<FileId> identity;
	std::optional<std::uint64_t> regular_size;
};
// open_input, telling what it found.
Handle open_input(const char *path, int &err, InputFacts &facts);

// ---- files the run holds for itself ----
//
// The stand-ins for closed standard descriptors, and in lumacut-batch the
// job list. A lone lumacut has none of them, so a path that reaches one
// through a descriptor link of /proc (/dev/stdin, /dev/fd/3,
// /proc/self/fd/3) names nothing, as it would for a descriptor the run does
// not have. A plain path to the list file still names it, as it would for
// lumacut. Which file a path reaches is the kernel's answer (stat, fstat of
// what was opened); whether it went through a descriptor link on the way is
// asked of the kernel too (openat2 with RESOLVE_NO_MAGICLINKS). Windows
// paths name no process's handles: there none is held.

// Adds the file an open handle holds. Called before any other thread
// starts; a handful at most.
void hold_file(Handle h);

// Whether the file `id`, reached through `path`, is one the run holds for
// itself and the path leads there through a descriptor link. Costs nothing
// beyond a comparison unless the file is one of them.
bool names_held_file(const char *path, const FileId &id);

// Whether a held file is a pipe, FIFO or terminal, which an open of its
// path may wait for: then a path is asked about before it is opened.
bool holds_streams();

enum class DescriptorPath {
	no,      // the kernel resolves the path without a descriptor link
	yes,     // a descriptor link (/proc/PID/fd/N, cwd, root) is on its way
	unknown, // the system cannot say (no openat2, or a filter refuses it)
};
// Whether the path leads through a descriptor link, as its final name or as
// a folder on its way (/dev/fd/3/p.csv).
DescriptorPath descriptor_path(const char *path);

// Whether this system answers descriptor_path (asked once).
bool descriptor_paths_known();

// ---- job keys ----
//
// When two jobs' paths may name one file: by any link, a logical working
// folder, a bind mount, or another letter case on a folder that ignores
// case. A key that matches when the files differ only runs two jobs in
// order; a key that misses would let them race, so every doubt becomes a
// barrier.

struct NameKeys {
	// The folder that holds the name, found by the kernel (links, "..",
	// mounts), with the final name after its links, folded to one case.
	std::uint64_t name = 0;
	// The file itself, where it exists: device and inode, or volume and
	// index. 0 when it does not.
	std::uint64_t identity = 0;
	// Cannot be keyed (its folder does not exist yet, a name through
	// /proc): the job waits for every earlier one and every later one waits
	// for it.
	bool barrier = false;
	// Orders nothing: the null device.
	bool ignored = false;
	// A pipe, FIFO, socket or device: what a run reads from it is gone.
	bool read_once = false;
};

NameKeys name_keys(const char *path);

// 64-bit FNV-1a, for building keys from bytes.
inline std::uint64_t fnv1a(const void *bytes, std::size_t n, std::uint64_t h = 0xcbf29ce484222325u)
{
	const auto *p = static_cast<const unsigned char *>(bytes);
	for (std::size_t i = 0; i < n; ++i) {
		h ^= p[i];
		h *= 0x100000001b3u;
	}
	return h;
}

// A final name folded to one case, as a folder that ignores case compares
// names: the cased letters of the Latin, Greek, Cyrillic, Armenian,
// Georgian, Cherokee, Glagolitic and Coptic blocks, Roman numerals, circled
// and fullwidth letters fold; other characters, and bytes that are not
// UTF-8, count as they are (scripts without case, Japanese among them, need
// no folding).
std::uint64_t folded_name_hash(const char *name, std::size_t n, std::uint64_t h);

} // namespace lumacut::os
