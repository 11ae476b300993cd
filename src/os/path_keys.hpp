// Keys that tell lumacut-batch when two jobs' paths may name one file: by
// any link, a logical working folder, a bind mount, or another letter case
// on a folder that ignores case. A key that matches when the files differ
// only runs two jobs in order; a key that misses would let them race, so
// every doubt becomes a barrier.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumacut::os {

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
