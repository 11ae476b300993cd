// The profile file on POSIX (Linux first; the Linux-only calls fall back
// where another system lacks them).
//
// Whether the file may be written is only ever asked of the kernel, through
// the path as given: the gate is open(path, O_WRONLY) without O_TRUNC, so
// every check a plain write meets (permissions, protected symbolic links,
// FIFOs and regular files in sticky folders, leases, append-only files,
// read-only mounts) answers. A name that does not exist is created by
// linking the finished file in (or with O_EXCL), which is its gate: if
// another program makes the name first, the run goes back to the gate.
//
// The temporary file has no name while it is written (O_TMPFILE), where the
// file system allows: it is linked in once complete, under its final name
// for a new file or under a hidden name that is then renamed over the old
// one. Elsewhere it is a hidden name from the start (os/temporary.hpp).
#include "os/error.hpp"
#include "os/replace.hpp"
#include "os/shortage.hpp"
#include "os/posix/calls.hpp"
#include "os/posix/cleanup.hpp"
#include "os/posix/metadata.hpp"
#include "os/posix/posix.hpp"
#include "os/posix/write.hpp"
#include "os/temporary.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
	[](int fd, int command, struct flock *range) { return ::fcntl(fd, command, range); },
	::fallocate,
	::flock,
	[](int to, int from) {
#ifdef FICLONE
		return ::ioctl(to, FICLONE, from);
#else
		(void)to, (void)from;
		return errno = EOPNOTSUPP, -1;
#endif
	},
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

Written fail(Write &write, int err, bool creating)
{
	write.failure.err = err;
	write.failure.creating = creating;
	return Written::failed;
}

int close_gate(int gate)
{
	return system_calls.close(gate) == 0 || errno == EINTR ? 0 : errno;
}

void self_path(int fd, char (&path)[64])
{
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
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

// ---- temporary names (os/temporary.hpp lists their states) ----

// A name this run has made in `dir` and a stop removes: a hidden temporary
// name, or a new profile's own until the profile is whole in it. `name`
// points at bytes that stay as they are while it is listed.
struct Listed {
	int dir = -1;
	const char *name = nullptr;
	int slot = kNoSlot;
};

// Makes the name with make() and lists it, in one window: a stop meets it
// either not made or made and listed. 0, or the error number of make.
template <typename Make>
int make_listed(Listed &listed, Make make)
{
	NamingWindow window;
	if (!make())
		return errno;
	listed.slot = list_temp(listed.dir, listed.name);
	return 0;
}

// Takes the step (a rename, a removal) and, where it succeeds or `always`,
// unlists the name, in one window. Whether the step succeeded.
template <typename Step>
bool unlist_after(Listed &listed, Step step, bool always = false)
{
	NamingWindow window;
	const bool done = step();
	if (done || always) {
		unlist_temp(listed.slot);
		listed.slot = kNoSlot;
	}
	return done;
}

// Removes a listed name, or where `remove` is false only unlists it: the
// name stays unlisted even where it could not be removed. false then.
bool remove_listed(Listed &listed, bool remove = true)
{
	if (listed.slot == kNoSlot)
		return true;
	return unlist_after(
		listed, [&] { return !remove || system_calls.unlinkat(listed.dir, listed.name, 0) == 0 || errno == ENOENT; },
		true);
}

// A temporary file being written in a place's folder. `hidden` is its name
// there, empty while it has none.
struct Temp {
	int fd = -1;
	char hidden[kTempName] = {};
	Listed listed;
	bool unnamed = false;
};

// Gives the temporary file up: closed, and its hidden name removed. false,
// with the name in `left_behind`, when it could not be removed.
bool discard(const Place &place, Temp &temp, char (&left_behind)[4096])
{
	close_quietly(temp.fd);
	const bool removed = remove_listed(temp.listed);
	// Only for the message: a path too long for it is cut short.
	if (!removed && std::snprintf(left_behind, sizeof left_behind, "%s/%s", place.shown, temp.hidden) < 0)
		left_behind[0] = '\0';
	temp.hidden[0] = '\0';
	return removed;
}

// Gives an unnamed file a name. Its descriptor names it where the kernel
// lets this process link through one (Linux 6.10 on, or a process that may
// read any folder); its /proc link names it everywhere, and answers where
// the descriptor's link fails. Once that link has failed where the /proc
// one did not, it is refused to this run (older kernels, a sandbox's
// filter), and is not asked again.
int link_unnamed(int fd, int dir, const char *name)
{
	static std::atomic<bool> refused{false};
	const bool asked = !refused.load(std::memory_order_relaxed);
#ifdef AT_EMPTY_PATH
	if (asked && system_calls.linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
		return 0;
#endif
	char self[64];
	self_path(fd, self);
	const int linked = system_calls.linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW);
	if (linked == 0 && asked)
		refused.store(true, std::memory_order_relaxed);
	return linked;
}

// An unnamed file, where the file system makes them and /proc names their
// descriptors (a chroot or a sandbox may lack /proc, or show it empty).
int make_unnamed(const Place &place, mode_t mode, Temp &temp)
{
#ifdef O_TMPFILE
	temp.fd = system_calls.openat(place.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
	if (temp.fd < 0)
		return errno;
	// Asked once: /proc does not come and go under a running process.
	static std::atomic<bool> proc_names_them{false};
	char self[64];
	self_path(temp.fd, self);
	if (proc_names_them.load(std::memory_order_relaxed) || ::faccessat(AT_FDCWD, self, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
		proc_names_them.store(true, std::memory_order_relaxed);
		temp.unnamed = true;
		return 0;
	}
	close_quietly(temp.fd);
#else
	(void)place, (void)mode, (void)temp;
#endif
	return EOPNOTSUPP;
}

// Makes a hidden name in the place's folder with make(name), trying other
// names while one is taken. 0, or the error number.
template <typename Make>
int make_hidden(const Place &place, Temp &temp, Make make)
{
	temp.listed = {place.dir, temp.hidden};
	for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
		new_temp_name(temp.hidden);
		const int err = make_listed(temp.listed, [&] { return make(temp.hidden); });
		if (err == 0)
			return 0;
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
	return make_hidden(place, temp, [&](const char *name) { return link_unnamed(temp.fd, place.dir, name) == 0; });
}

// ---- writing ----

// Once the gate has opened, a plain write would work: whatever keeps the
// temporary file from being made, linked or renamed (a refusal, a mount, an
// id the mount cannot map, no descriptor to spare) leaves the write in
// place (Commit::in_place), but for errors of putting the bytes on the disk
// (is_write_error).
enum class Commit { done, failed, in_place, with_room };

int open_gate(const char *path, int create)
{
	return system_calls.open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | create, 0666);
}

// ---- the temporary file ----

int write_temp(Write &write, Temp &temp)
{
	return write.request.writer(write.request.context, temp.fd);
}

// Closes the written temporary file: a close can report a write that did
// not reach the disk (NFS).
int close_temp(Temp &temp)
{
	const int fd = temp.fd;
	temp.fd = -1;
	return system_calls.close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// Whether the old file still shows what it showed before the new one was
// given its attributes: a chmod, a chown, a new link, any change since
// (each moves the change time) would be undone by the rename, so the
// write goes in place instead.
bool unchanged_since(int gate, const struct stat &then)
{
	struct stat now;
	return ::fstat(gate, &now) == 0 && now.st_nlink == then.st_nlink && now.st_mode == then.st_mode &&
		now.st_uid == then.st_uid && now.st_gid == then.st_gid && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
		now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// Where the temporary file failed at `err` and is gone.
Commit in_place_unless_write_error(Write &write, int err)
{
	if (!is_write_error(err))
		return Commit::in_place;
	return fail(write, err, false), Commit::failed;
}

// Renames the hidden name over the old file, if the place still names the
// file the gate opened and the file shows what it showed: Linux has no
// rename-if-inode, so the checks, the last step before it, narrow the race
// to the rename itself.
Commit rename_over(Write &write, int gate, const Place &place, Temp &temp, const struct stat &old)
{
	if (!names_file(place, old) || !unchanged_since(gate, old)) {
		if (discard(place, temp, write.failure.left_behind))
			return Commit::in_place;
		return fail(write, errno, true), Commit::failed;
	}
	int err = 0;
	if (unlist_after(temp.listed, [&] {
		    err = system_calls.renameat(place.dir, temp.hidden, place.dir, place.name) == 0 ? 0 : errno;
		    return err == 0;
	    }))
		return Commit::done;
	if (!discard(place, temp, write.failure.left_behind))
		return fail(write, err, !is_write_error(err)), Commit::failed;
	return in_place_unless_write_error(write, err);
}

Commit commit_over(Write &write, int gate, const Place &place, Temp &temp, const struct stat &old)
{
	if (temp.unnamed) {
		if (int err = link_hidden(place, temp)) {
			close_quietly(temp.fd);
			return in_place_unless_write_error(write, err);
		}
	}
	if (int err = close_temp(temp)) {
		discard(place, temp, write.failure.left_behind);
		return fail(write, err, false), Commit::failed;
	}
	return rename_over(write, gate, place, temp, old);
}

// ---- an existing file ----

// Whether a rename could keep everything a write keeps, before anything is
// made: one link, no set-ID bits (a write clears them where the writer
// lacks the privilege), not FUSE (what stat shows there need not be what
// the file keeps).
bool may_replace(int gate, const struct stat &st)
{
	return st.st_nlink == 1 && !(st.st_mode & (S_ISUID | S_ISGID)) && !held_on_file_system(gate, kFuseSuperMagic);
}

// Replaces the regular file the gate opened by a temporary file that shows
// everything the writer can see of it, or says how else to write it.
Commit replace_existing(Write &write, int gate, const struct stat &st, int &temp_error)
{
	Place place;
	if (!may_replace(gate, st) || !find_place(write.request.path, gate, st, place) || append_only(place.dir))
		return Commit::in_place;
	Metadata old;
	if (!read_metadata(gate, old))
		return Commit::in_place;
	// No room for a second copy (no inode, a full disk, a quota): the bytes
	// may still fit where the old ones are, as a plain write finds them.
	Temp temp;
	if (int err = make_temp(place, 0600, temp)) {
		if (kind_of(err) == ErrorKind::room) {
			temp_error = err;
			write.failure.no_temporary = true;
			return Commit::with_room;
		}
		return !is_write_error(err) ? Commit::in_place : (fail(write, err, true), Commit::failed);
	}
	give_metadata(temp.fd, old);
	if (int err = write_temp(write, temp)) {
		const bool left = !discard(place, temp, write.failure.left_behind);
		if (kind_of(err) == ErrorKind::room && !left) {
			temp_error = err;
			return Commit::with_room;
		}
		return fail(write, err, false), Commit::failed;
	}
	if (!same_metadata(temp.fd, old)) {
		if (discard(place, temp, write.failure.left_behind))
			return Commit::in_place;
		return fail(write, errno, true), Commit::failed;
	}
	return commit_over(write, gate, place, temp, st);
}

// What the file `st` is to this run: the input, a file the run holds for
// itself, or standard output's own file. Asked before the gate too, which
// may wait (a FIFO with no writer): there standard output's file is said
// only where it is no regular file, which the gate must open first.
std::optional<Written> gate_says(Write &write, const struct stat &st, bool opened = true)
{
	const FileId id = id_of(st);
	if (names_held_file(write.request.path, id))
		return fail(write, ENOENT, true);
	if (write.request.input && id == *write.request.input)
		return Written::is_input;
	if (names_record(write.request, id))
		return Written::is_record;
	if (write.request.console && id == *write.request.console && S_ISREG(st.st_mode) == opened)
		return Written::is_console;
	return std::nullopt;
}

Written write_opened(Write &write, int gate)
{
	struct stat st;
	if (::fstat(gate, &st) != 0) {
		const int err = errno;
		close_gate(gate);
		return fail(write, err, true);
	}
	if (std::optional<Written> said = gate_says(write, st)) {
		close_gate(gate);
		return *said;
	}
	if (!S_ISREG(st.st_mode))
		return write_stream(write, gate);
	int temp_error = 0;
	switch (replace_existing(write, gate, st, temp_error)) {
	case Commit::done:
		if (int err = close_gate(gate))
			return fail(write, err, false);
		return Written::file;
	case Commit::in_place:
		return write_over(write, gate);
	case Commit::with_room:
		return write_over(write, gate, temp_error);
	case Commit::failed:
		break;
	}
	close_gate(gate);
	return Written::failed;
}

Written write_any(Write &write, int attempts_left);

Written write_existing(Write &write, int attempts_left)
{
	// O_CREAT, as a plain write asks: the kernel's checks of regular files
	// and FIFOs in sticky folders apply only to such opens.
	const int gate = open_gate(write.request.path, O_CREAT);
	if (gate < 0) {
		if (errno == ENOENT && attempts_left > 0)
			return write_any(write, attempts_left - 1); // its folder gone meanwhile
		return fail(write, errno, true);
	}
	return write_opened(write, gate);
}

// ---- a new name ----

// The name is made by a plain exclusive create and written where it is:
// for a folder that would keep a hidden name for ever (append-only), FUSE,
// a file system without hard links, or a run with no descriptor for a
// temporary file. From the create until the profile is whole, the name is listed for
// the stop signals like a temporary file.
Written create_exclusive(Write &write, const Place &place, int attempts_left)
{
	int fd = -1;
	Listed listed{place.dir, place.name};
	if (int err = make_listed(listed, [&] {
		    fd = system_calls.openat(place.dir, place.name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
		    return fd >= 0;
	    })) {
		if (err == EEXIST && attempts_left > 0)
			return write_any(write, attempts_left - 1);
		return fail(write, err, true);
	}
	int err = 0;
	{
		// Under its own name the file is seen as it grows: a stopped run
		// must not show it half written.
		InPlaceWindow job_control;
		err = write.request.writer(write.request.context, fd);
	}
	const int closed = close_gate(fd);
	if (err == 0)
		err = closed;
	remove_listed(listed, err != 0);
	return err == 0 ? Written::file : fail(write, err, false);
}

// A name that does not exist yet: the temporary file becomes it when
// complete, by a link that fails if another program has made the name
// meanwhile; the run then starts again and meets that file at the gate.
Written write_new(Write &write, int attempts_left)
{
	Place place;
	if (!place_of_name(write.request.path, place))
		return fail(write, errno, true);
	Temp temp;
	int err = make_unnamed(place, 0666, temp);
	// A hidden name is made only where a folder keeps no name it cannot
	// let go: not in an append-only folder, and not on FUSE, where what a
	// folder shows need not be what it keeps (a bind over an append-only
	// folder). There the name is created as a plain write creates it.
	if (err != 0 && lacks_unnamed_files(err)) {
		if (append_only(place.dir) || held_on_file_system(place.dir, kFuseSuperMagic))
			return create_exclusive(write, place, attempts_left);
		err = make_named(place, 0666, temp);
	}
	// Whatever keeps a temporary file from being made but room (no
	// descriptor to spare, an id the mount cannot map, a folder that makes
	// no unnamed files and refuses hidden ones): the plain create answers.
	if (err != 0 && kind_of(err) != ErrorKind::room)
		return create_exclusive(write, place, attempts_left);
	if (err != 0)
		return fail(write, err, true);
	if ((err = write_temp(write, temp)) != 0) {
		discard(place, temp, write.failure.left_behind);
		return fail(write, err, false);
	}
	if (temp.unnamed)
		err = link_unnamed(temp.fd, place.dir, place.name) == 0 ? 0 : errno;
	else
		err = system_calls.linkat(place.dir, temp.hidden, place.dir, place.name, 0) == 0 ? 0 : errno;
	if (err == 0) {
		const int closed = close_temp(temp);
		if (!discard(place, temp, write.failure.left_behind))
			return fail(write, errno, false);
		if (closed == 0)
			return Written::file;
		// The bytes may not have reached the disk: the new file goes.
		system_calls.unlinkat(place.dir, place.name, 0);
		return fail(write, closed, false);
	}
	if (!discard(place, temp, write.failure.left_behind))
		return fail(write, err, true);
	if (err == EEXIST && attempts_left > 0) {
		close_quietly(place.dir);
		return write_any(write, attempts_left - 1);
	}
	if (err != EEXIST && !is_write_error(err))
		return create_exclusive(write, place, attempts_left); // no hard links here, or none that may be made
	return fail(write, err, !is_write_error(err));
}

// A link whose target does not exist: the gate creates the target, as a
// plain write would, and from then until the profile is whole in it the
// target is listed for the stop signals like a temporary file; a failure
// removes it. Where its place cannot be had (no /proc, a path longer than
// a path may be), the stop signals are held off from the create to the
// last byte instead.
Written write_through_dangling_link(Write &write)
{
	int gate = -1, err = 0;
	struct stat st {};
	Place place;
	Listed listed{-1, place.name};
	std::optional<Written> written;
	make_listed(listed, [&] {
		gate = open_gate(write.request.path, O_CREAT);
		err = errno;
		const bool made = gate >= 0 && ::fstat(gate, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
		if (made && place_of_open_file(gate, st, place))
			return (listed.dir = place.dir), true;
		if (made)
			written = write_over(write, gate, 0, true);
		return false;
	});
	if (gate < 0)
		return fail(write, err, true);
	if (!written)
		written = listed.slot == kNoSlot ? write_opened(write, gate) : write_over(write, gate);
	unlist_after(listed, [&] {
		if (*written == Written::failed && listed.slot != kNoSlot && names_file(place, st))
			system_calls.unlinkat(place.dir, place.name, 0);
		return true;
	});
	return *written;
}

Written write_any(Write &write, int attempts_left)
{
	const char *path = write.request.path;
	struct stat st;
	bool link = false;
	if (stat_through_link(path, st, link)) {
		const std::optional<Written> said = gate_says(write, st, false);
		return said ? *said : write_existing(write, attempts_left);
	}
	const bool missing = errno == ENOENT;
	if (missing && link)
		return write_through_dangling_link(write);
	char folder[kPathMax], name[kNameMax];
	if (missing && split_path(path, folder, name) && is_plain_name(name))
		return write_new(write, attempts_left);
	// The kernel's own answer for the path.
	const int gate = open_gate(path, O_CREAT);
	if (gate < 0)
		return fail(write, errno, true);
	return write_opened(write, gate);
}

} // namespace

Written write_file(const WriteRequest &request, WriteFailure &failure)
{
	Write write{request, failure};
	const Written written = write_any(write, 3);
	if (written == Written::failed)
		note_refused(failure.err);
	return written;
}

} // namespace lumacut::os
