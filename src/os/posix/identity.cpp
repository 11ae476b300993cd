// Which file a path names on POSIX. Nothing is walked by hand: the kernel
// resolves every path (stat, fstat of what was opened, the folder it opens
// for a path's folder part), and says which paths lead through a descriptor
// link of /proc.
#include "os/posix/descriptors.hpp"
#include "os/posix/posix.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace lumacut::os {

// ---- identity: device and inode ----

std::optional<FileId> file_identity(const char *path)
{
	struct stat st;
	if (::stat(path, &st) != 0)
		return std::nullopt;
	return id_of(st);
}

std::optional<FileId> handle_identity(Handle h)
{
	struct stat st;
	if (::fstat(fd_of(h), &st) != 0)
		return std::nullopt;
	return id_of(st);
}

// ---- places ----

bool held_on_file_system(int fd, long type)
{
	struct statfs fs;
	return ::fstatfs(fd, &fs) == 0 && fs.f_type == type;
}

bool is_plain_name(const char *name)
{
	return *name && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool split_path(const char *path, char (&folder)[kPathMax], char (&name)[kNameMax])
{
	const char *slash = std::strrchr(path, '/');
	const char *last = slash ? slash + 1 : path;
	const std::size_t keep = !slash ? 0 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
	if (keep >= kPathMax || std::strlen(last) >= kNameMax)
		return false;
	std::memcpy(folder, keep ? path : ".", keep ? keep : 1);
	folder[keep ? keep : 1] = '\0';
	std::strcpy(name, last);
	return true;
}

int open_folder(int at, const char *text)
{
	return clear_of_named(::openat(at, text, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

void close_quietly(int &fd)
{
	if (fd >= 0)
		::close(fd);
	fd = -1;
}

bool place_of_name(const char *path, Place &place)
{
	char folder[kPathMax];
	if (!split_path(path, folder, place.name) || !is_plain_name(place.name)) {
		errno = ENAMETOOLONG;
		return false;
	}
	close_quietly(place.dir);
	place.dir = open_folder(AT_FDCWD, folder);
	std::snprintf(place.shown, sizeof place.shown, "%s", folder);
	return place.dir >= 0;
}

bool kernel_path(int fd, char (&path)[kPathMax])
{
	char link[64];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	const ssize_t n = ::readlink(link, path, sizeof path);
	if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path || path[0] != '/')
		return false;
	path[n] = '\0';
	return true;
}

bool place_of_open_file(int fd, const struct stat &st, Place &place)
{
	char shown[kPathMax];
	return kernel_path(fd, shown) && place_of_name(shown, place) && names_file(place, st);
}

bool stat_through_link(const char *path, struct stat &st, bool &link)
{
	const bool named = ::lstat(path, &st) == 0;
	link = named && S_ISLNK(st.st_mode);
	return named && (!link || ::stat(path, &st) == 0);
}

bool same_inode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names_file(const Place &place, const struct stat &st)
{
	struct stat now;
	return ::fstatat(place.dir, place.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
		same_inode(now, st);
}

bool find_place(const char *path, int gate, const struct stat &st, Place &place)
{
	if (place_of_name(path, place) && names_file(place, st))
		return true;
	return descriptor_path(path) == DescriptorPath::no && place_of_open_file(gate, st, place);
}

// ---- held files ----

namespace {

constexpr int kMaxHeld = 16;
FileId held[kMaxHeld];
std::atomic<int> held_count{0};
std::atomic<bool> streams{false};

bool in_held_table(const FileId &id)
{
	const int n = held_count.load(std::memory_order_acquire);
	for (int i = 0; i < n; ++i)
		if (held[i] == id)
			return true;
	return false;
}

} // namespace

void hold_file(Handle h)
{
	const int n = held_count.load(std::memory_order_relaxed);
	struct stat st;
	if (::fstat(fd_of(h), &st) != 0 || n == kMaxHeld || in_held_table(id_of(st)))
		return;
	if (!S_ISREG(st.st_mode))
		streams.store(true, std::memory_order_release);
	const FileId id = id_of(st);
	held[n] = id;
	held_count.store(n + 1, std::memory_order_release);
}

DescriptorPath descriptor_path(const char *path)
{
#if defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
	struct open_how how {};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_NO_MAGICLINKS;
	const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
	if (fd >= 0) {
		::close(static_cast<int>(fd));
		return DescriptorPath::no;
	}
	switch (errno) {
	case ELOOP:
		return DescriptorPath::yes; // or more links than the kernel follows: opening fails too
	case ENOSYS:
	case EPERM:
	case EMFILE:
	case ENFILE:
	case ENOMEM:
	case EAGAIN:
		return DescriptorPath::unknown;
	default:
		return DescriptorPath::no; // missing, refused: the kernel stopped before any link of /proc
	}
#else
	(void)path;
	return DescriptorPath::unknown;
#endif
}

bool descriptor_paths_known()
{
	static const bool known = descriptor_path("/") == DescriptorPath::no;
	return known;
}

bool holds_streams()
{
	return streams.load(std::memory_order_acquire);
}

bool names_held_file(const char *path, const FileId &id)
{
	return in_held_table(id) && descriptor_path(path) != DescriptorPath::no;
}

// ---- job keys ----
//
// The device and inode of the folder the kernel opens for a path's folder
// part, and of the file itself, so links, "..", a logical working folder and
// bind mounts all meet there; a path that leads through a descriptor link
// of /proc is a barrier.

namespace {

std::uint64_t key_of(const char *kind, std::uint64_t device, std::uint64_t index)
{
	std::uint64_t h = fnv1a(kind, std::strlen(kind));
	h = fnv1a(&device, sizeof device, h);
	return fnv1a(&index, sizeof index, h) | 1; // never 0
}

bool is_null_device(const struct stat &st)
{
	return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// What a thread has learned of the few folders its jobs name: whether one
// is on FUSE, and whether its text leads through a descriptor link of
// /proc. Both are the kernel's answers, kept while the text names the same
// folder (device and inode): a folder's file system cannot change while it
// is that folder. A text whose answer changes while it still names that
// folder has had a link on its way retargeted meanwhile, and keys describe
// the paths as they stand when a job is keyed: a plain link retargeted
// between a job's keying and its run misleads them just as much. Asking
// costs a statfs and an openat2, whose descriptor takes the process's
// descriptor-table lock twice, for every worker at once.
struct FolderFacts {
	dev_t device = 0;
	ino_t inode = 0;
	bool fuse = false;
	bool proc = false;
	DescriptorPath through = DescriptorPath::unknown;
	char text[kPathMax] = {};
};

const FolderFacts &facts_of(const char *folder, const struct stat &held)
{
	constexpr int kKept = 4; // an input and an output folder, and a spare
	thread_local FolderFacts kept[kKept];
	thread_local int next = 0;
	for (const FolderFacts &f : kept)
		if (held.st_ino != 0 && f.device == held.st_dev && f.inode == held.st_ino && std::strcmp(f.text, folder) == 0)
			return f;
	FolderFacts &f = kept[next];
	next = (next + 1) % kKept;
	struct statfs fs;
	const bool known = ::statfs(folder, &fs) == 0;
	f.fuse = known && fs.f_type == kFuseSuperMagic;
	f.proc = known && fs.f_type == kProcSuperMagic;
	f.through = descriptor_path(folder);
	f.device = held.st_dev;
	f.inode = held.st_ino;
	// A text too long to keep is asked about anew each time.
	std::snprintf(f.text, sizeof f.text, "%s", std::strlen(folder) < sizeof f.text ? folder : "");
	return f;
}

// The key of the folder that holds a name; 0 where it cannot be had, with
// `missing` where there is no such folder. A FUSE file system may number
// each spelling of a folder apart (exFAT's Dir and DIR): there the folder
// is keyed by its real path, in one letter case. `through` is whether the
// folder's text leads through a descriptor link; a folder of /proc counts
// as one whatever it holds now: its names are descriptors and processes,
// which the run and other programs make and let go of (/dev/fd/4 names
// whatever number 4 is when the job runs, not when it was keyed).
std::uint64_t folder_key(const char *folder, bool &missing, DescriptorPath &through)
{
	struct stat held;
	if (::stat(folder, &held) != 0) {
		missing = errno == ENOENT || errno == ENOTDIR;
		through = descriptor_path(folder);
		return 0;
	}
	const FolderFacts &facts = facts_of(folder, held);
	through = facts.proc ? DescriptorPath::yes : facts.through;
	if (!S_ISDIR(held.st_mode))
		return 0;
	if (!facts.fuse)
		return key_of("name", held.st_dev, held.st_ino);
	char resolved[kPathMax];
	if (!::realpath(folder, resolved))
		return 0;
	return folded_name_hash(resolved, std::strlen(resolved), key_of("fuse", held.st_dev, 0));
}

// Where the kernel says the file that `path` leads to (`st`) is, if that
// name is the file right now.
bool link_target(const char *path, const struct stat &st, char (&target)[kPathMax])
{
	const int fd = ::open(path, O_PATH | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat held, named;
	const bool found = ::fstat(fd, &held) == 0 && same_inode(held, st) && kernel_path(fd, target) &&
		::lstat(target, &named) == 0 && same_inode(named, st);
	::close(fd);
	return found;
}

} // namespace

NameKeys name_keys(const char *path)
{
	NameKeys keys;
	struct stat st;
	bool link = false;
	const bool exists = stat_through_link(path, st, link);
	if (exists && is_null_device(st)) {
		keys.ignored = true;
		return keys;
	}
	if (exists) {
		keys.identity = key_of("file", st.st_dev, st.st_ino);
		keys.read_once = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
	}
	// A descriptor's file may be another job's; and a link whose target
	// does not exist yet creates a name elsewhere.
	keys.barrier = !exists && link;
	// A name that is a link names the file it leads to, which a job naming
	// that file directly keys by its own folder and name; the file's inode
	// alone would not meet it, since each replace of a profile makes a new
	// one. So a link is keyed where the kernel says its file is. Whether a
	// path leads through a descriptor link is the kernel's answer for the
	// path itself where its final name is a link, and else for its folder
	// part, which many jobs share.
	char target[kPathMax], folder[kPathMax], name[kNameMax];
	if (link) {
		keys.barrier = keys.barrier || descriptor_path(path) != DescriptorPath::no;
		// A link that a folder of /proc holds is a descriptor's or a
		// process's: whatever the kernel said of it a moment ago, it may
		// lead elsewhere by the time the job runs.
		bool missing = false;
		DescriptorPath through = DescriptorPath::no;
		if (!keys.barrier && split_path(path, folder, name) && is_plain_name(name)) {
			folder_key(folder, missing, through);
			keys.barrier = through != DescriptorPath::no;
		}
		if (exists && !keys.barrier) {
			if (!link_target(path, st, target)) {
				keys.barrier = true;
				return keys;
			}
			path = target;
		}
	}
	if (!split_path(path, folder, name) || !is_plain_name(name)) {
		keys.barrier = keys.barrier || !exists || (!link && descriptor_path(path) != DescriptorPath::no);
		return keys;
	}
	bool missing = false;
	DescriptorPath through = DescriptorPath::no;
	const std::uint64_t in = folder_key(folder, missing, through);
	keys.barrier = keys.barrier || (!link && through != DescriptorPath::no);
	// A folder that does not exist holds nothing any job writes (no job
	// makes one): its name shares no file with anyone. One that cannot be
	// looked at might.
	if (in == 0)
		keys.barrier = keys.barrier || (!exists && !missing);
	else
		keys.name = folded_name_hash(name, std::strlen(name), in) | 1;
	return keys;
}

} // namespace lumacut::os
