// A profile written through its gate on POSIX: a stream as it comes, and a
// regular file over its old bytes, which are kept (a clone, else a copy in
// memory) until the new ones are whole and put back on any failure.
#include "os/posix/calls.hpp"
#include "os/posix/cleanup.hpp"
#include "os/posix/posix.hpp"
#include "os/posix/write.hpp"
#include "os/shortage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

namespace lumacut::os {

namespace {

// The byte other runs of this tool lock, far past any data, as the Windows
// build does: readers and other programs' locks are left alone.
constexpr off_t kRunLockByte = off_t{1} << 62;

// Locks the file against other runs of this tool, so two of them leave one
// whole profile. Only this tool's own lock is waited for: a lock another
// program holds on the file (a whole-file fcntl lock, an flock that NFS
// turns into one) never delays a plain write. Where such a record lock
// covers the byte, the runs take an flock instead, which record locks
// leave alone, and wait for each other there; only where neither kind is
// to be had (EINVAL, ENOLCK) does the write go on unlocked.
void lock_against_other_runs(int fd)
{
	struct flock range {};
	range.l_type = F_WRLCK;
	range.l_whence = SEEK_SET;
	range.l_start = kRunLockByte;
	range.l_len = 1;
	for (int attempt = 0; attempt < 3; ++attempt) {
		if (system_calls.lock(fd, F_OFD_SETLK, &range) == 0)
			return;
		if (errno != EAGAIN && errno != EACCES)
			return; // EINVAL, ENOLCK: no such locks here
		struct flock holder = range;
		if (system_calls.lock(fd, F_OFD_GETLK, &holder) != 0)
			return;
		if (holder.l_type == F_UNLCK)
			continue; // let go meanwhile
		if (holder.l_start != kRunLockByte || holder.l_len != 1)
			break; // another program's lock
		while (system_calls.lock(fd, F_OFD_SETLKW, &range) != 0)
			if (errno != EINTR)
				return;
		return;
	}
	while (system_calls.flock(fd, LOCK_EX) != 0)
		if (errno != EINTR)
			return;
}

// ---- in place, the old bytes kept until the new ones are whole ----

// The most of an old file kept in memory where it cannot be cloned.
constexpr off_t kKeptInMemory = off_t{64} << 20;

// The old file's bytes as they were before the first new byte: a clone
// sharing its blocks (btrfs, XFS), which costs no room and needs none to
// come back, or else a copy in memory.
struct OldBytes {
	int clone = -1;
	std::unique_ptr<char[]> copy;
	off_t size = 0;
	bool kept = false;
	OldBytes() = default;
	OldBytes(const OldBytes &) = delete;
	OldBytes &operator=(const OldBytes &) = delete;
	~OldBytes() { close_quietly(clone); }
};

// The file the gate holds, opened again for reading where this writer may
// read it: through the gate's own link, else by its path if that is still
// the same file. -1 where it cannot be read.
int reader_of(int gate, const char *path, const struct stat &st)
{
	char self[64];
	self_path(gate, self);
	int fd = system_calls.open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
	if (fd < 0)
		fd = system_calls.open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
	struct stat now;
	if (fd >= 0 && (::fstat(fd, &now) != 0 || !same_inode(now, st)))
		close_quietly(fd);
	return fd;
}

// A clone of the old bytes; false where none can be made. A clone refused
// for want of room (`err`) says the file system, one that shares blocks,
// has none for new bytes either: it needs room to write over old ones.
bool clone_old(int reader, const char *path, OldBytes &old, int &err)
{
#if defined(FICLONE) && defined(O_TMPFILE)
	Place place;
	if (!place_of_name(path, place))
		return false;
	old.clone = system_calls.openat(place.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (old.clone < 0)
		return false; // no inode to spare says nothing of room for bytes
	if (system_calls.clone(old.clone, reader) == 0)
		return true;
	if (kind_of(errno) == ErrorKind::room)
		err = errno;
	close_quietly(old.clone);
#else
	(void)reader, (void)path, (void)old, (void)err;
#endif
	return false;
}

bool copy_old(int reader, OldBytes &old)
{
	if (old.size > kKeptInMemory)
		return false;
	const auto n = static_cast<std::size_t>(old.size);
	old.copy.reset(new (std::nothrow) char[n ? n : 1]);
	if (!old.copy)
		return false;
	for (std::size_t at = 0; at < n;) {
		const ssize_t got = ::pread(reader, old.copy.get() + at, n - at, static_cast<off_t>(at));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false; // unreadable, or cut short by another program
		at += static_cast<std::size_t>(got);
	}
	return true;
}

// Keeps the old bytes where this writer can read them and they fit; 0, or
// the error that says there is no room to write over them.
int keep_old(int gate, const char *path, const struct stat &st, OldBytes &old)
{
	old.size = st.st_size;
	if (old.size == 0) {
		old.kept = true;
		return 0;
	}
	int reader = reader_of(gate, path, st);
	if (reader < 0)
		return 0;
	int err = 0;
	old.kept = clone_old(reader, path, old, err);
	if (!old.kept && err == 0)
		old.kept = copy_old(reader, old);
	close_quietly(reader);
	return old.kept ? 0 : err;
}

// Copies the clone's bytes back where it cannot be cloned back.
int copy_back(int from, int gate, off_t size)
{
	char block[1 << 16];
	for (off_t at = 0; at < size;) {
		const ssize_t got = ::pread(from, block, sizeof block, at);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return got < 0 ? errno : EIO;
		if (int err = write_all(gate, block, static_cast<std::size_t>(got)))
			return err;
		at += got;
	}
	return 0;
}

// Puts the old bytes back, all of them, and the old length; true once the
// file is as it was. Nothing written over and no cut tried (the gate's
// offset still at the start) is nothing to undo; after a cut tried, even
// one that failed, no byte of the old file can be taken to be there.
bool put_back(int gate, const OldBytes &old, bool cut_tried)
{
	if (!cut_tried && ::lseek(gate, 0, SEEK_CUR) == 0)
		return true;
	if (!old.kept || ::lseek(gate, 0, SEEK_SET) != 0)
		return false;
	int err = 0;
	if (old.clone >= 0 && system_calls.clone(gate, old.clone) != 0)
		err = copy_back(old.clone, gate, old.size);
	else if (old.clone < 0)
		err = write_all(gate, old.copy.get(), static_cast<std::size_t>(old.size));
	return err == 0 && system_calls.ftruncate(gate, old.size) == 0;
}

// Room for the new bytes where the file system gives it ahead: where it
// says there is none, the old file is left untouched. Copy-on-write file
// systems give none for an overwrite, which is why the old bytes are kept
// too.
int room_for(Write &write, int gate)
{
	if (write.request.size == 0 ||
		system_calls.fallocate(gate, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(write.request.size)) == 0)
		return 0;
	return kind_of(errno) == ErrorKind::room ? errno : 0;
}

// Whether `size` bytes from a file's start would pass the file-size limit.
bool past_size_limit(std::size_t size)
{
	struct rlimit limit {};
	return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
		static_cast<rlim_t>(size) > limit.rlim_cur;
}

// Cuts the file where the new bytes end, where it is longer: a file that
// has become append-only meanwhile takes every byte of a write but no cut.
int cut_at_the_end(int gate)
{
	const off_t end = ::lseek(gate, 0, SEEK_CUR);
	struct stat st;
	if (end >= 0 && ::fstat(gate, &st) == 0 && st.st_size == end)
		return 0;
	return end >= 0 && system_calls.ftruncate(gate, end) == 0 ? 0 : errno;
}

Written close_after(Write &write, int gate, int err)
{
	const int closed = close_gate(gate);
	if (err == 0)
		err = closed;
	return err == 0 ? Written::file : fail(write, err, false);
}

} // namespace

Written write_stream(Write &write, int gate)
{
	return close_after(write, gate, write.request.writer(write.request.context, gate));
}

Written write_over(Write &write, int gate, int temp_error, bool held)
{
	lock_against_other_runs(gate);
	// As the file is now: a run waited for may have just written it.
	struct stat st;
	if (::fstat(gate, &st) != 0) {
		const int err = errno;
		close_gate(gate);
		return fail(write, err, false);
	}
	OldBytes old;
	int err = keep_old(gate, write.request.path, st, old);
	if (err == 0)
		err = room_for(write, gate);
	// Where the old bytes could not be kept, what the kernel would refuse
	// part-way is asked first: a profile past the file-size limit.
	if (err == 0 && !old.kept && past_size_limit(write.request.size))
		err = EFBIG;
	if (err != 0) {
		close_gate(gate);
		return fail(write, temp_error ? temp_error : err, false);
	}
	write.failure.no_temporary = false;
	{
		std::optional<NamingWindow> stops;
		if (!held)
			stops.emplace();
		InPlaceWindow job_control;
		err = write.request.writer(write.request.context, gate);
		const bool cut_tried = err == 0;
		if (err == 0)
			err = cut_at_the_end(gate);
		if (err != 0 && !put_back(gate, old, cut_tried))
			write.failure.incomplete = true;
	}
	return close_after(write, gate, err);
}

} // namespace lumacut::os
