// On POSIX, what a writer can see of a file besides its bytes, read from the
// old file, set on the new one, and compared again.
#include "os/posix/metadata.hpp"
#include "os/posix/calls.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace lumacut::os {

Metadata::~Metadata()
{
	std::free(xattrs);
}

namespace {

constexpr char kAclAccess[] = "system.posix_acl_access";

bool dropped_by_a_write(const char *name)
{
	return std::strcmp(name, "security.capability") == 0 || std::strcmp(name, "security.ima") == 0 ||
		std::strcmp(name, "security.evm") == 0;
}

// ---- extended attributes ----

struct Xattr {
	const char *name;
	const char *value;
	std::uint32_t length;
};

// Calls each(xattr) for every record; stops at the first false.
template <typename Each>
bool each_xattr(const Metadata &m, Each each)
{
	for (const char *at = m.xattrs; at < m.xattrs + m.xattrs_size;) {
		Xattr x{at, nullptr, 0};
		at += std::strlen(at) + 1;
		std::memcpy(&x.length, at, 4);
		x.value = at + 4;
		at = x.value + x.length;
		if (!each(x))
			return false;
	}
	return true;
}

bool add_xattr(int fd, const char *name, Metadata &m)
{
	const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
	if (size < 0)
		return false; // listed but not readable: cannot be shown to be kept
	const std::size_t n = std::strlen(name) + 1, record = n + 4 + static_cast<std::size_t>(size);
	char *grown = static_cast<char *>(std::realloc(m.xattrs, m.xattrs_size + record));
	if (!grown)
		return false;
	m.xattrs = grown;
	char *at = m.xattrs + m.xattrs_size;
	std::memcpy(at, name, n);
	const ssize_t got = ::fgetxattr(fd, name, at + n + 4, static_cast<std::size_t>(size));
	if (got != size)
		return false; // changed meanwhile
	const auto length = static_cast<std::uint32_t>(size);
	std::memcpy(at + n, &length, 4);
	m.xattrs_size += record;
	++m.xattr_count;
	return true;
}

bool read_xattrs(int fd, Metadata &m)
{
	const ssize_t list_size = ::flistxattr(fd, nullptr, 0);
	if (list_size < 0)
		return errno == ENOTSUP;
	if (list_size == 0)
		return true;
	char *names = static_cast<char *>(std::malloc(static_cast<std::size_t>(list_size)));
	const ssize_t got = names ? ::flistxattr(fd, names, static_cast<std::size_t>(list_size)) : -1;
	bool ok = got >= 0;
	for (const char *name = names; ok && name < names + got; name += std::strlen(name) + 1)
		ok = dropped_by_a_write(name) || add_xattr(fd, name, m);
	std::free(names);
	return ok;
}

bool has_xattr(const Metadata &m, const char *name)
{
	return !each_xattr(m, [&](const Xattr &x) { return std::strcmp(x.name, name) != 0; });
}

bool equal_xattrs(const Metadata &a, const Metadata &b)
{
	if (a.xattr_count != b.xattr_count)
		return false;
	return each_xattr(a, [&](const Xattr &x) {
		bool equal = false;
		each_xattr(b, [&](const Xattr &y) {
			if (std::strcmp(x.name, y.name) != 0)
				return true;
			equal = x.length == y.length && std::memcmp(x.value, y.value, x.length) == 0;
			return false;
		});
		return equal;
	});
}

void give_xattrs(int fd, const Metadata &old)
{
	each_xattr(old, [&](const Xattr &x) {
		system_calls.fsetxattr(fd, x.name, x.value, x.length, 0);
		return true;
	});
	// An ACL the new file inherited from its folder's default ACL.
	if (!has_xattr(old, kAclAccess))
		::fremovexattr(fd, kAclAccess);
}

// ---- flags ----

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
#ifndef FS_DAX_FL
#define FS_DAX_FL 0
#endif
// The flags a user may set that a new file does not simply inherit (not
// EXTENTS or INLINE_DATA, which say how the bytes are stored).
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
	FS_NOCOMP_FL | FS_NOCOW_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DAX_FL;

int kept_flags(int fd)
{
	int flags = 0;
	return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags & kKeptFlags : 0;
}

void give_flags(int fd, int kept)
{
	int flags = 0;
	if (kept_flags(fd) == kept || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
		return;
	flags = (flags & ~kKeptFlags) | kept;
	::ioctl(fd, FS_IOC_SETFLAGS, &flags);
}
#else
int kept_flags(int)
{
	return 0;
}

void give_flags(int, int) {}
#endif

// ---- XFS's attributes ----

#if defined(__linux__) && defined(FS_IOC_FSGETXATTR)
// Not compared: whether the file has extended attributes (compared above)
// or space allocated ahead, which say how it is stored.
constexpr std::uint32_t kUncomparedXflags = FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC;

bool read_fsx(int fd, Metadata &m)
{
	struct fsxattr fsx {};
	if (::ioctl(fd, FS_IOC_FSGETXATTR, &fsx) != 0)
		return false;
	m.has_fsx = true;
	m.xflags = fsx.fsx_xflags & ~kUncomparedXflags;
	m.extsize = fsx.fsx_extsize;
	m.projid = fsx.fsx_projid;
	m.cowextsize = fsx.fsx_cowextsize;
	return true;
}

// The project id needs privilege the rest does not: without it the rest is
// still set.
void give_fsx(int fd, const Metadata &old)
{
	struct fsxattr fsx {};
	if (!old.has_fsx || ::ioctl(fd, FS_IOC_FSGETXATTR, &fsx) != 0)
		return;
	const std::uint32_t own_projid = fsx.fsx_projid;
	fsx.fsx_xflags = (fsx.fsx_xflags & kUncomparedXflags) | old.xflags;
	fsx.fsx_extsize = old.extsize;
	fsx.fsx_cowextsize = old.cowextsize;
	fsx.fsx_projid = old.projid;
	if (::ioctl(fd, FS_IOC_FSSETXATTR, &fsx) == 0 || own_projid == old.projid)
		return;
	fsx.fsx_projid = own_projid;
	::ioctl(fd, FS_IOC_FSSETXATTR, &fsx);
}
#else
bool read_fsx(int, Metadata &)
{
	return false;
}

void give_fsx(int, const Metadata &) {}
#endif

bool equal_fsx(const Metadata &a, const Metadata &b)
{
	if (a.has_fsx != b.has_fsx)
		return false;
	return !a.has_fsx || (a.xflags == b.xflags && a.extsize == b.extsize && a.projid == b.projid &&
				     a.cowextsize == b.cowextsize);
}

} // namespace

bool read_metadata(int fd, Metadata &m)
{
	if (::fstat(fd, &m.st) != 0)
		return false;
	m.flags = kept_flags(fd);
	read_fsx(fd, m);
	return read_xattrs(fd, m);
}

// In the order that keeps each step from undoing the one before: the
// attributes and the ACL, then owner and group (a change of owner clears
// set-ID bits), then the mode (which also sets the ACL's mask), then the
// flags and XFS's attributes, before any byte is written (an extent-size
// hint can only be given to an empty file).
void give_metadata(int fd, const Metadata &old)
{
	give_xattrs(fd, old);
	struct stat now;
	if (::fstat(fd, &now) == 0 && (now.st_uid != old.st.st_uid || now.st_gid != old.st.st_gid) &&
		system_calls.fchown(fd, old.st.st_uid, old.st.st_gid) != 0)
		system_calls.fchown(fd, static_cast<uid_t>(-1), old.st.st_gid); // a group the writer is in
	system_calls.fchmod(fd, old.st.st_mode & 07777);
	give_flags(fd, old.flags);
	give_fsx(fd, old);
}

bool same_metadata(int fd, const Metadata &old)
{
	Metadata now;
	return read_metadata(fd, now) && now.st.st_uid == old.st.st_uid && now.st.st_gid == old.st.st_gid &&
		(now.st.st_mode & 07777) == (old.st.st_mode & 07777) && now.flags == old.flags &&
		equal_fsx(now, old) && equal_xattrs(now, old);
}

} // namespace lumacut::os
