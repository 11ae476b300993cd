// What a writer can see of a file besides its bytes: owner, group, mode,
// extended attributes (the ACL among them), the attribute flags a user may
// set, and XFS's project id, extent-size hints and flags. A write through
// the old file keeps all of it; a file put in its place by a rename keeps it
// only if the new file was given every part and shows it. So each part is
// set on the new file as far as the writer may, and then the two are
// compared: a file system that says a change succeeded but ignored it, an
// owner a user namespace cannot map, a project id only root may give, or an
// attribute the writer may list but not read all come out unequal, and the
// file is written in place. No list of such cases is kept.
//
// Attributes a writer cannot even list (trusted.* for one who is not root)
// are beyond any rename; security.capability, security.ima and
// security.evm are left out, since a write drops or recomputes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

namespace lumacut::os {

struct Metadata {
	struct stat st {};
	// Records of name, NUL, 4-byte length, value. Null when there are none.
	char *xattrs = nullptr;
	std::size_t xattrs_size = 0;
	std::size_t xattr_count = 0;
	int flags = 0; // the kept attribute flags
	// From FS_IOC_FSGETXATTR, where the file system answers it.
	bool has_fsx = false;
	std::uint32_t xflags = 0, extsize = 0, projid = 0, cowextsize = 0;

	Metadata() = default;
	Metadata(const Metadata &) = delete;
	Metadata &operator=(const Metadata &) = delete;
	~Metadata();
};

// Reads all of it through a descriptor of the file. false where a part
// cannot be read (a value the writer may not read, memory): a rename could
// not be shown to keep it.
bool read_metadata(int fd, Metadata &m);

// Gives the file `fd` as much of `old` as the writer may set; failures are
// left for same_metadata to find.
void give_metadata(int fd, const Metadata &old);

// Whether the file `fd` now shows exactly `old`, part by part.
bool same_metadata(int fd, const Metadata &old);

} // namespace lumacut::os
