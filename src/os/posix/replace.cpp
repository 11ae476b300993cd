// The profile file on POSIX (Linux first; the Linux-only calls fall back
// where another system lacks them).
//
// Whether the file may be written is only ever asked of the kernel, through
// the path as given: the gate is open(path, O_WRONLY | O_CREAT) without
// O_TRUNC, so every check a plain write meets (permissions, protected
// symbolic links, FIFOs and regular files in sticky folders, leases,
// read-only mounts) answers. Links are followed by hand only to find where
// the file lives, so the temporary file can be made beside it; if the name
// found there is not the file the gate opened, the file is written in place
// through the gate.
//
// The temporary file has no name while it is written (O_TMPFILE), where the
// file system allows: it is linked in once complete, under its final name
// for a new file or under a hidden name that is then renamed over the old
// one. Elsewhere it is a hidden name from the start. Hidden names are
// listed for the stop signals before they exist and unlisted once renamed
// or removed (cleanup.hpp).
#include "os/descriptors.hpp"
#include "os/error.hpp"
#include "os/shortage.hpp"
#include "os/replace.hpp"
#include "os/posix/calls.hpp"
#include "os/posix/cleanup.hpp"
#include "os/posix/places.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace lumacut::os {

const SystemCalls kSystemCalls{
	[](const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); },
	[](int dir, const char *path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); },
	::write,
	::close,
	::linkat,
	::renameat,
	::unlinkat,
	::fchown,
	::fchmod,
	::fsetxattr,
	::ftruncate,
	::flock,
};
SystemCalls system_calls = kSystemCalls;

int write_all(Handle h, const void *bytes, std::size_t n)
{
	const auto *p = static_cast<const char *>(bytes);
	while (n > 0) {
		ssize_t done = system_calls.write(static_cast<int>(h), p, n);
		if (done < 0 && errno == EINTR)
			continue;
		if (done < 0)
			return errno;
		if (done == 0)
			return EIO;
		p += done;
		n -= static_cast<std::size_t>(done);
	}
	return 0;
}

namespace {

// An append-only folder takes new names but never lets one go: a rename or
// a removal there fails even for root.
bool append_only(int dir)
{
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
	struct statx stx;
	if (::statx(dir, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) == 0 &&
		(stx.stx_attributes_mask & STATX_ATTR_APPEND))
		return stx.stx_attributes & STATX_ATTR_APPEND;
#endif
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
	int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int flags = 0;
	const bool known = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	close_quietly(fd);
	return known && (flags & FS_APPEND_FL);
#else
	(void)dir;
	return false;
#endif
}

// ---- temporary names ----

// 64 random bits for a temporary name: the clock, the process and a counter
// mixed, so that threads and processes starting at once still differ.
std::uint64_t name_bits()
{
	static std::atomic<std::uint64_t> counter{0};
	struct timespec now {};
	::clock_gettime(CLOCK_REALTIME, &now);
	std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
		static_cast<std::uint64_t>(now.tv_sec) << 30 ^ static_cast<std::uint64_t>(::getpid()) << 40 ^
		counter.fetch_add(0x9E3779B97F4A7C15u);
	// splitmix64's finaliser
	x = (x ^ x >> 30) * 0xBF58476D1CE4E5B9u;
	x = (x ^ x >> 27) * 0x94D049BB133111EBu;
	return x ^ x >> 31;
}

// ".lumacut-" and 12 name characters: hidden, of fixed length, no extension.
constexpr char kTempPrefix[] = ".lumacut-";
constexpr std::size_t kTempChars = 12;
constexpr std::size_t kTempName = sizeof kTempPrefix + kTempChars;

void new_temp_name(char (&name)[kTempName])
{
	static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
	std::memcpy(name, kTempPrefix, sizeof kTempPrefix - 1);
	std::uint64_t bits = name_bits();
	for (std::size_t i = 0; i < kTempChars; ++i, bits >>= 6)
		name[sizeof kTempPrefix - 1 + i] = kAlphabet[bits & 63];
	name[kTempName - 1] = '\0';
}

constexpr int kNameAttempts = 100;

// A temporary file being written in a place's folder. `hidden` is its name
// there, empty while it has none; `slot` its entry in the cleanup table.
struct Temp {
	int fd = -1;
	char hidden[kTempName] = {};
	int slot = kNoSlot;
	bool unnamed = false;
};

// Removes a hidden name and its entry together.
bool remove_hidden(const Place &place, Temp &temp)
{
	if (!temp.hidden[0])
		return true;
	NamingWindow window;
	const bool removed = system_calls.unlinkat(place.dir, temp.hidden, 0) == 0 || errno == ENOENT;
	unlist_temp(temp.slot);
	temp.slot = kNoSlot;
	temp.hidden[0] = '\0';
	return removed;
}

// Gives the temporary file up: closed, and its hidden name removed. false,
// with the name in `left_behind`, when it could not be removed.
bool discard(const Place &place, Temp &temp, char (&left_behind)[4096])
{
	char name[kTempName];
	std::memcpy(name, temp.hidden, sizeof name);
	close_quietly(temp.fd);
	if (remove_hidden(place, temp))
		return true;
	// Only for the message: a path too long for it is cut short.
	if (std::snprintf(left_behind, sizeof left_behind, "%s/%s", place.shown, name) < 0)
		left_behind[0] = '\0';
	return false;
}

// The path through which an unnamed file can be linked in.
void self_path(int fd, char (&path)[64])
{
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// An unnamed file, where the file system makes them and /proc names their
// descriptors (a chroot or a sandbox may lack /proc, or show it empty).
int make_unnamed(const Place &place, mode_t mode, Temp &temp)
{
#ifdef O_TMPFILE
	temp.fd = system_calls.openat(place.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
	if (temp.fd < 0)
		return errno;
	char self[64];
	self_path(temp.fd, self);
	if (::faccessat(AT_FDCWD, self, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
		temp.unnamed = true;
		return 0;
	}
	close_quietly(temp.fd);
#else
	(void)place, (void)mode, (void)temp;
#endif
	return EOPNOTSUPP;
}

// Makes a hidden name in the place's folder with make(name), listed before
// it exists, trying other names while one is taken. 0, or the error number.
template <typename Make>
int make_hidden(const Place &place, Temp &temp, Make make)
{
	for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
		NamingWindow window;
		new_temp_name(temp.hidden);
		temp.slot = list_temp(place.dir, temp.hidden);
		if (make(temp.hidden))
			return 0;
		const int err = errno;
		unlist_temp(temp.slot);
		temp.slot = kNoSlot;
		temp.hidden[0] = '\0';
		if (err != EEXIST)
			return err;
	}
	return EEXIST;
}

// A hidden name of its own from the start.
int make_named(const Place &place, mode_t mode, Temp &temp)
{
	return make_hidden(place, temp, [&](const char *name) {
		temp.fd = system_calls.openat(place.dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
		return temp.fd >= 0;
	});
}

// A file system without unnamed files answers one of these.
bool lacks_unnamed_files(int err)
{
	return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT;
}

int make_temp(const Place &place, mode_t mode, Temp &temp)
{
	const int err = make_unnamed(place, mode, temp);
	if (err == 0 || !lacks_unnamed_files(err))
		return err;
	return make_named(place, mode, temp);
}

// Links the complete unnamed file in under a hidden name.
int link_hidden(const Place &place, Temp &temp)
{
	char self[64];
	self_path(temp.fd, self);
	return make_hidden(place, temp, [&](const char *name) {
		return system_calls.linkat(AT_FDCWD, self, place.dir, name, AT_SYMLINK_FOLLOW) == 0;
	});
}

// ---- what a replaced file keeps ----

// What a write leaves alone on the old file and a new inode lacks: its
// extended attributes (the ACL among them), owner, group, mode and flags.
// Read through the gate before it is closed.
struct Attributes {
	struct stat st {};
	// Records of name, NUL, 4-byte length, value. Null when there are none.
	char *xattrs = nullptr;
	std::size_t xattrs_size = 0;
	int flags = 0;
	Attributes() = default;
	Attributes(const Attributes &) = delete;
	Attributes &operator=(const Attributes &) = delete;
	~Attributes() { std::free(xattrs); }
};

constexpr char kAclAccess[] = "system.posix_acl_access";

// Writing a file drops or invalidates these; a plain write would not keep
// them either.
bool dropped_by_a_write(const char *name)
{
	return std::strcmp(name, "security.capability") == 0 || std::strcmp(name, "security.ima") == 0 ||
		std::strcmp(name, "security.evm") == 0;
}

// Every extended attribute the old file has and a write keeps. false when
// they cannot be read or held.
bool read_xattrs(int fd, Attributes &a)
{
	const ssize_t list_size = ::flistxattr(fd, nullptr, 0);
	if (list_size < 0)
		return errno == ENOTSUP;
	if (list_size == 0)
		return true;
	char *names = static_cast<char *>(std::malloc(static_cast<std::size_t>(list_size)));
	const ssize_t got = names ? ::flistxattr(fd, names, static_cast<std::size_t>(list_size)) : -1;
	bool ok = got >= 0;
	for (const char *name = names; ok && name < names + got; name += std::strlen(name) + 1) {
		if (dropped_by_a_write(name))
			continue;
		const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
		const std::size_t record = std::strlen(name) + 1 + 4 + static_cast<std::size_t>(size < 0 ? 0 : size);
		char *grown = size < 0 ? nullptr : static_cast<char *>(std::realloc(a.xattrs, a.xattrs_size + record));
		ok = grown != nullptr;
		if (!ok)
			break;
		a.xattrs = grown;
		char *at = a.xattrs + a.xattrs_size;
		std::strcpy(at, name);
		at += std::strlen(name) + 1;
		const ssize_t value = ::fgetxattr(fd, name, at + 4, static_cast<std::size_t>(size));
		ok = value == size;
		const std::uint32_t length = static_cast<std::uint32_t>(size);
		std::memcpy(at, &length, 4);
		a.xattrs_size += record;
	}
	std::free(names);
	return ok;
}

#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
// The flags a user may set that a new file does not simply inherit.
#ifndef FS_DAX_FL
#define FS_DAX_FL 0
#endif
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
	FS_NOCOMP_FL | FS_NOCOW_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DAX_FL;

int kept_flags(int fd)
{
	int flags = 0;
	return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? flags & kKeptFlags : 0;
}
#endif

bool read_attributes(int gate, const struct stat &st, Attributes &a)
{
	a.st = st;
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
	a.flags = kept_flags(gate);
#endif
	return read_xattrs(gate, a);
}

bool has_xattr(const Attributes &a, const char *name)
{
	for (const char *at = a.xattrs; at < a.xattrs + a.xattrs_size;) {
		std::uint32_t length;
		std::memcpy(&length, at + std::strlen(at) + 1, 4);
		if (std::strcmp(at, name) == 0)
			return true;
		at += std::strlen(at) + 1 + 4 + length;
	}
	return false;
}

// Whether the temporary file already carries this value (an SELinux label
// it got anyway): then it is not set again.
bool carries(int fd, const char *name, const char *value, std::uint32_t length)
{
	char small[256];
	char *now = length < sizeof small ? small : static_cast<char *>(std::malloc(length + 1));
	const ssize_t got = now ? ::fgetxattr(fd, name, now, length + 1) : -1;
	const bool same = got == static_cast<ssize_t>(length) && std::memcmp(now, value, length) == 0;
	if (now != small)
		std::free(now);
	return same;
}

int copy_xattrs(int fd, const Attributes &a)
{
	for (const char *at = a.xattrs; at < a.xattrs + a.xattrs_size;) {
		const char *name = at;
		std::uint32_t length;
		std::memcpy(&length, at + std::strlen(at) + 1, 4);
		const char *value = at + std::strlen(at) + 1 + 4;
		at = value + length;
		if (!carries(fd, name, value, length) && system_calls.fsetxattr(fd, name, value, length, 0) != 0)
			return errno;
	}
	// An ACL inherited from the folder's default ACL, which the old file
	// did not have.
	if (!has_xattr(a, kAclAccess) && ::fremovexattr(fd, kAclAccess) != 0 && errno != ENODATA &&
		errno != ENOTSUP)
		return errno;
	return 0;
}

// Makes the temporary file what the old one was, in the order that keeps
// each step from undoing the one before: the ACL and other attributes,
// then owner and group (chown clears the set-ID bits), then the mode (which
// also sets the ACL's mask). Then it is truncated as a plain O_TRUNC open
// truncates: the kernel then drops the set-ID bits exactly where that open
// would (a writer without CAP_FSETID), and so do the writes that follow.
// 0, or the error number of the step that failed.
int carry_attributes(int fd, const Attributes &a)
{
	if (int err = copy_xattrs(fd, a))
		return err;
	struct stat now;
	if (::fstat(fd, &now) != 0)
		return errno;
	if ((now.st_uid != a.st.st_uid || now.st_gid != a.st.st_gid) &&
		system_calls.fchown(fd, a.st.st_uid, a.st.st_gid) != 0)
		return errno;
	if ((now.st_mode & 07777) != (a.st.st_mode & 07777) && system_calls.fchmod(fd, a.st.st_mode & 07777) != 0)
		return errno;
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
	if (kept_flags(fd) != a.flags) {
		int flags = 0;
		if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
			return errno;
		flags = (flags & ~kKeptFlags) | a.flags;
		if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
			return errno;
	}
#endif
	return system_calls.ftruncate(fd, 0) == 0 ? 0 : errno;
}

// ---- writing ----

bool is_space_error(int err)
{
#ifdef EDQUOT
	if (err == EDQUOT)
		return true;
#endif
	return err == ENOSPC;
}

// Errors of putting bytes on the disk, as opposed to naming the file.
bool is_write_error(int err)
{
	return is_space_error(err) || err == EFBIG || err == EIO;
}

// Errors after which a plain write would still have worked: the temporary
// file, a rename or the attributes are what cannot be done.
bool in_place_will_do(int err)
{
	return err == EACCES || err == EPERM || err == EROFS || err == EMFILE || err == ENFILE ||
		err == EBUSY || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP;
}

struct Job {
	const char *path;
	FileWriter writer;
	void *context;
	WriteFailure &failure;
};

bool fail(Job &job, int err, bool creating)
{
	job.failure.err = err;
	job.failure.creating = creating;
	return false;
}

int open_gate(const char *path)
{
	return system_calls.open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
}

// Writes through the gate where the file is: a regular file under an
// exclusive lock (so two runs leave one whole profile), truncated only once
// the lock is held.
bool write_in_place(Job &job, int gate, bool regular)
{
	int err = 0;
	if (regular) {
		while (system_calls.flock(gate, LOCK_EX) != 0 && errno == EINTR) {
		}
		if (system_calls.ftruncate(gate, 0) != 0)
			err = errno;
	}
	if (err == 0)
		err = job.writer(job.context, gate);
	const int closed = system_calls.close(gate) == 0 || errno == EINTR ? 0 : errno;
	if (err == 0)
		err = closed;
	return err == 0 || fail(job, err, false);
}

// The gate is closed while the temporary file is made, to need no more than
// two descriptors at a time; writing in place after all opens it again.
bool reopen_in_place(Job &job)
{
	int gate = open_gate(job.path);
	if (gate < 0)
		return fail(job, errno, true);
	struct stat st;
	return write_in_place(job, gate, ::fstat(gate, &st) == 0 && S_ISREG(st.st_mode));
}

int write_temp(Job &job, Temp &temp)
{
	return job.writer(job.context, temp.fd);
}

// Closes the written temporary file: a close can report a write that did
// not reach the disk (NFS).
int close_temp(Temp &temp)
{
	const int fd = temp.fd;
	temp.fd = -1;
	return system_calls.close(fd) == 0 || errno == EINTR ? 0 : errno;
}

enum class Commit { done, failed, in_place };

// Renames the hidden name over the old file, if the place still names the
// file the gate opened: Linux has no rename-if-inode, so the check narrows
// the race to the rename itself.
Commit rename_over(Job &job, const Place &place, Temp &temp, const struct stat &old)
{
	if (!names_file(place, old)) {
		if (discard(place, temp, job.failure.left_behind))
			return Commit::in_place;
		return fail(job, errno, true), Commit::failed;
	}
	int err = 0;
	{
		NamingWindow window;
		if (system_calls.renameat(place.dir, temp.hidden, place.dir, place.name) == 0) {
			unlist_temp(temp.slot);
			temp.slot = kNoSlot;
			temp.hidden[0] = '\0';
			return Commit::done;
		}
		err = errno;
	}
	if (!discard(place, temp, job.failure.left_behind))
		return fail(job, err, !is_write_error(err)), Commit::failed;
	if (in_place_will_do(err))
		return Commit::in_place;
	return fail(job, err, !is_write_error(err)), Commit::failed;
}

Commit commit_over(Job &job, const Place &place, Temp &temp, const struct stat &old)
{
	if (temp.unnamed) {
		if (int err = link_hidden(place, temp)) {
			close_quietly(temp.fd);
			if (in_place_will_do(err))
				return Commit::in_place;
			return fail(job, err, !is_write_error(err)), Commit::failed;
		}
	}
	if (int err = close_temp(temp)) {
		discard(place, temp, job.failure.left_behind);
		return fail(job, err, false), Commit::failed;
	}
	return rename_over(job, place, temp, old);
}

// A file the gate opened that a rename may replace: regular, one link, and
// the name its path leads to by hand. Commit::in_place when it must be
// written where it is after all; the folder is given back by then, so the
// gate can open again with one descriptor free.
Commit replace_existing(Job &job, Attributes &attributes)
{
	const struct stat &old = attributes.st;
	Place place;
	if (!locate(job.path, place) || place.through_descriptor || !names_file(place, old) || append_only(place.dir))
		return Commit::in_place;
	Temp temp;
	if (int err = make_temp(place, 0600, temp)) {
		if (is_space_error(err))
			return fail(job, err, false), Commit::failed; // the old profile stays, as when a write fills the disk
		return in_place_will_do(err) ? Commit::in_place : (fail(job, err, true), Commit::failed);
	}
	if (int err = carry_attributes(temp.fd, attributes)) {
		if (!discard(place, temp, job.failure.left_behind))
			return fail(job, err, true), Commit::failed;
		return in_place_will_do(err) ? Commit::in_place : (fail(job, err, true), Commit::failed);
	}
	if (int err = write_temp(job, temp)) {
		discard(place, temp, job.failure.left_behind);
		return fail(job, err, false), Commit::failed;
	}
	return commit_over(job, place, temp, old);
}

// A file that exists (or a dangling link, whose target the gate has just
// created): replaced, or written in place where a rename would change what
// the name holds or who may use it.
bool write_existing(Job &job, int gate, bool created)
{
	struct stat st;
	if (::fstat(gate, &st) != 0) {
		close_quietly(gate);
		return fail(job, errno, true);
	}
	if (!S_ISREG(st.st_mode))
		return write_in_place(job, gate, false);
	Attributes attributes;
	if (st.st_nlink != 1 || !read_attributes(gate, st, attributes))
		return write_in_place(job, gate, true);
	close_quietly(gate);
	switch (replace_existing(job, attributes)) {
	case Commit::done:
		return true;
	case Commit::in_place:
		if (reopen_in_place(job))
			return true;
		break;
	case Commit::failed:
		break;
	}
	if (created) {
		// Nothing of the run stays: the file the gate made goes, if it is
		// still the one.
		Place place;
		if (locate(job.path, place) && names_file(place, st))
			::unlinkat(place.dir, place.name, 0);
	}
	return false;
}

bool write_any(Job &job, int attempts_left);

// A named temporary file takes the new name by a second link, which fails
// if another program has made the name meanwhile; a file system without
// hard links gets a rename.
int link_named(const Place &place, Temp &temp)
{
	if (system_calls.linkat(place.dir, temp.hidden, place.dir, place.name, 0) == 0)
		return 0;
	if (errno != EPERM && errno != EOPNOTSUPP)
		return errno;
	NamingWindow window;
	if (system_calls.renameat(place.dir, temp.hidden, place.dir, place.name) != 0)
		return errno;
	unlist_temp(temp.slot);
	temp.slot = kNoSlot;
	temp.hidden[0] = '\0';
	return 0;
}

// A name that does not exist yet: the temporary file becomes it when
// complete. If another program makes the name meanwhile, the run starts
// again and meets that file at the gate.
bool write_new(Job &job, int attempts_left)
{
	Place place;
	char folder[kPathMax];
	if (!split_path(job.path, folder, place.name))
		return fail(job, ENAMETOOLONG, true);
	std::snprintf(place.shown, sizeof place.shown, "%s", folder);
	place.dir = open_folder(AT_FDCWD, folder);
	if (place.dir < 0)
		return fail(job, errno, true);
	Temp temp;
	int err = make_unnamed(place, 0666, temp);
	// A hidden name in an append-only folder could never be removed, and
	// with a single descriptor free there is no second one for the
	// temporary file: the name is then created as a plain write creates it.
	bool plain_create = false;
	if (err != 0 && lacks_unnamed_files(err)) {
		plain_create = append_only(place.dir);
		if (!plain_create)
			err = make_named(place, 0666, temp);
	}
	if (plain_create || err == EMFILE || err == ENFILE) {
		close_quietly(place.dir);
		int gate = open_gate(job.path);
		return gate >= 0 ? write_in_place(job, gate, true) : fail(job, errno, true);
	}
	if (err != 0)
		return fail(job, err, true);
	if ((err = write_temp(job, temp)) != 0) {
		discard(place, temp, job.failure.left_behind);
		return fail(job, err, false);
	}
	char self[64];
	self_path(temp.fd, self);
	if (temp.unnamed)
		err = system_calls.linkat(AT_FDCWD, self, place.dir, place.name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
	else
		err = link_named(place, temp);
	if (err == 0) {
		const int closed = close_temp(temp);
		if (!discard(place, temp, job.failure.left_behind))
			return fail(job, errno, false);
		if (closed == 0)
			return true;
		// The bytes may not have reached the disk: the new file goes.
		system_calls.unlinkat(place.dir, place.name, 0);
		return fail(job, closed, false);
	}
	if (!discard(place, temp, job.failure.left_behind))
		return fail(job, err, true);
	if (err == EEXIST && attempts_left > 0) {
		close_quietly(place.dir);
		return write_any(job, attempts_left - 1);
	}
	return fail(job, err, !is_write_error(err));
}

bool write_any(Job &job, int attempts_left)
{
	struct stat lst;
	const bool missing = ::lstat(job.path, &lst) != 0 && errno == ENOENT;
	char folder[kPathMax], name[kNameMax];
	if (missing && split_path(job.path, folder, name) && is_plain_name(name))
		return write_new(job, attempts_left);
	// A dangling link: the gate creates its target, as a plain write would.
	struct stat target;
	const bool created = !missing && S_ISLNK(lst.st_mode) && ::stat(job.path, &target) != 0 && errno == ENOENT;
	int gate = open_gate(job.path);
	if (gate < 0)
		return fail(job, errno, true);
	return write_existing(job, gate, created);
}

} // namespace

bool write_file(const char *path, FileWriter writer, void *context, WriteFailure &failure)
{
	Job job{path, writer, context, failure};
	if (names_disowned_descriptor(path))
		return fail(job, ENOENT, true);
	if (write_any(job, 3))
		return true;
	note_refused(failure.err);
	return false;
}

} // namespace lumacut::os
