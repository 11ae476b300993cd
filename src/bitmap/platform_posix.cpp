// The system seam on POSIX (Linux first; the Linux-only calls fall back
// where another system lacks them).
#include "platform.hpp"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace lumacut::platform {

namespace {

// strerror_r comes in two forms: GNU's returns the text, XSI's fills buf.
[[maybe_unused]] const char *error_result(int, const char *, char *text)
{
	return text;
}
[[maybe_unused]] const char *error_result(int result, const char *buf, int)
{
	return result == 0 ? buf : "Unknown error";
}

int fd_of(Handle h)
{
	return static_cast<int>(h);
}

} // namespace

const char *error_text(int err, char *buf, std::size_t size)
{
	buf[0] = '\0';
	return error_result(0, buf, ::strerror_r(err, buf, size));
}

// ---- reading the input ----

Handle open_input(const char *path, int &err)
{
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	err = fd < 0 ? errno : 0;
	return fd < 0 ? kNoHandle : fd;
}

void close(Handle h)
{
	::close(fd_of(h));
}

namespace {

// Calls step(have) until n bytes have arrived, the input ended or failed;
// returns the count.
template <typename Step>
std::size_t read_until(std::size_t n, Step step)
{
	std::size_t have = 0;
	while (have < n) {
		ssize_t got = step(have);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		have += static_cast<std::size_t>(got);
	}
	return have;
}

} // namespace

std::size_t read(Handle h, std::uint8_t *dst, std::size_t n)
{
	return read_until(n, [&](std::size_t have) { return ::read(fd_of(h), dst + have, n - have); });
}

std::size_t read_at(Handle h, std::uint8_t *dst, std::size_t n, std::uint64_t offset)
{
	return read_until(n, [&](std::size_t have) {
		return ::pread(fd_of(h), dst + have, n - have, static_cast<off_t>(offset + have));
	});
}

std::optional<std::uint64_t> regular_file_size(Handle h)
{
	struct stat st;
	if (::fstat(fd_of(h), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
		return std::nullopt;
	return static_cast<std::uint64_t>(st.st_size);
}

std::optional<Map> map_file(Handle h, std::size_t size)
{
	if (size == 0)
		return std::nullopt;
	void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_of(h), 0);
	if (map == MAP_FAILED)
		return std::nullopt;
	return Map{static_cast<const std::uint8_t *>(map), size};
}

void unmap(Map map)
{
	::munmap(const_cast<std::uint8_t *>(map.bytes), map.size);
}

namespace {

// Where a fault inside guarded_read returns to, per thread. Only `work` runs
// in between.
thread_local sigjmp_buf *fault_return = nullptr;
struct sigaction previous_bus_action;

void on_bus_error(int signal, siginfo_t *info, void *context)
{
	if (sigjmp_buf *back = fault_return)
		siglongjmp(*back, 1);
	// Not a read of ours: hand it to whoever handled SIGBUS before (a
	// sanitizer), or die of it as if nobody had caught it.
	const struct sigaction &before = previous_bus_action;
	if (before.sa_flags & SA_SIGINFO) {
		before.sa_sigaction(signal, info, context);
	} else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
		before.sa_handler(signal);
	} else {
		::signal(signal, SIG_DFL); // returning re-runs the access and faults again
	}
}

void install_bus_guard()
{
	struct sigaction guard {};
	guard.sa_sigaction = on_bus_error;
	guard.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigemptyset(&guard.sa_mask);
	::sigaction(SIGBUS, &guard, &previous_bus_action);
}

} // namespace

bool guarded_read(void (*work)(void *), void *context)
{
	static std::once_flag installed;
	std::call_once(installed, install_bus_guard);
	sigjmp_buf here;
	volatile bool complete = false;
	if (sigsetjmp(here, 1) == 0) {
		fault_return = &here;
		work(context);
		complete = true;
	}
	fault_return = nullptr;
	return complete;
}

std::optional<FaultCount> thread_faults()
{
#ifdef RUSAGE_THREAD
	struct rusage usage;
	if (::getrusage(RUSAGE_THREAD, &usage) == 0)
		return FaultCount{usage.ru_minflt, usage.ru_majflt};
#endif
	return std::nullopt;
}

// ---- files by name ----

namespace {

FileId id_of(const struct stat &st)
{
	return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Copies text into a Path; false when it does not fit.
bool copy_path(Path &to, const char *text, std::size_t n)
{
	if (n >= kPathMax)
		return false;
	std::memcpy(to.text, text, n);
	to.text[n] = '\0';
	return true;
}

// The folder part of a path, with its slash ("" for a bare name).
std::size_t folder_length(const char *path)
{
	const char *slash = std::strrchr(path, '/');
	return slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
}

} // namespace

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

int resolve_links(const char *path, Path &target)
{
	if (!copy_path(target, path, std::strlen(path)))
		return ENAMETOOLONG;
	for (int depth = 0; depth < 40; ++depth) {
		Path link;
		ssize_t n = ::readlink(target.text, link.text, kPathMax);
		if (n < 0)
			return errno == EINVAL || errno == ENOENT || errno == ENOTDIR ? 0 : errno;
		if (static_cast<std::size_t>(n) >= kPathMax)
			return ENAMETOOLONG;
		link.text[n] = '\0';
		if (link.text[0] == '/') {
			target = link;
			continue;
		}
		const std::size_t keep = folder_length(target.text);
		if (keep + static_cast<std::size_t>(n) >= kPathMax)
			return ENAMETOOLONG;
		std::memcpy(target.text + keep, link.text, static_cast<std::size_t>(n) + 1);
	}
	return ELOOP;
}

Target inspect(const char *path)
{
	struct stat st;
	if (::stat(path, &st) != 0)
		return Target{TargetKind::missing, 0, 0};
	return Target{S_ISREG(st.st_mode) ? TargetKind::regular : TargetKind::other,
		static_cast<unsigned>(st.st_mode & 07777), static_cast<std::uint64_t>(st.st_nlink)};
}

int check_writable(const char *path)
{
	int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return errno;
	::close(fd);
	return 0;
}

namespace {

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

void temp_name(char *at)
{
	static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
	std::memcpy(at, kTempPrefix, sizeof kTempPrefix - 1);
	std::uint64_t bits = name_bits();
	for (std::size_t i = 0; i < kTempChars; ++i, bits >>= 5)
		at[sizeof kTempPrefix - 1 + i] = kAlphabet[bits & 63];
	at[sizeof kTempPrefix - 1 + kTempChars] = '\0';
}

// Tries hidden names beside `target` until try_name(name) answers anything
// but EEXIST; that answer, or ENAMETOOLONG when no name fits.
template <typename Try>
int try_temp_names(const char *target, Path &temp, Try try_name)
{
	const std::size_t keep = folder_length(target);
	if (keep + sizeof kTempPrefix + kTempChars >= kPathMax)
		return ENAMETOOLONG;
	std::memcpy(temp.text, target, keep);
	for (int attempt = 0; attempt < 100; ++attempt) {
		temp_name(temp.text + keep);
		int err = try_name(temp.text);
		if (err != EEXIST)
			return err;
	}
	return EEXIST;
}

// A named temporary file in the folder of `target`.
int create_named_temp(const char *target, std::optional<unsigned> mode, Path &temp, Handle &h)
{
	int fd = -1;
	// 0666 lets the umask shape a new file's mode as a plain create would;
	// umask() itself cannot be read without changing it.
	int err = try_temp_names(target, temp, [&](const char *name) {
		fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		return fd < 0 ? errno : 0;
	});
	if (err != 0)
		return err;
	if (mode && ::fchmod(fd, *mode) != 0) {
		err = errno;
		::close(fd);
		::unlink(temp.text);
		return err;
	}
	h = fd;
	return 0;
}

} // namespace

int create_temp(const char *target, std::optional<unsigned> mode, Path &temp, Handle &h)
{
#ifdef O_TMPFILE
	// An unnamed file takes no entry in the folder until it is complete,
	// so it is never seen half written and never left behind. It is named
	// through /proc, which a chroot may lack.
	Path folder;
	const std::size_t keep = folder_length(target);
	if (!copy_path(folder, keep ? target : ".", keep ? keep : 1))
		return ENAMETOOLONG;
	const bool proc = ::access("/proc/self/fd", X_OK) == 0;
	int fd = proc ? ::open(folder.text, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
	if (fd >= 0) {
		if (mode && ::fchmod(fd, *mode) != 0) {
			int err = errno;
			::close(fd);
			return err;
		}
		temp.text[0] = '\0';
		h = fd;
		return 0;
	}
	// A file system without unnamed files, or a folder that does not exist,
	// is left to the named temporary file to report.
	if (proc && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
		return errno;
#endif
	return create_named_temp(target, mode, temp, h);
}

namespace {

// Gives an unnamed temporary file the name `to`, which must not exist.
int link_unnamed(Handle h, const char *to)
{
	char self[64];
	std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_of(h));
	return ::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// An unnamed file over an existing target: a name beside it first, then
// the rename that replaces the target in one step.
int replace_with_unnamed(Handle h, const char *target)
{
	Path named;
	int err = try_temp_names(target, named, [&](const char *name) { return link_unnamed(h, name); });
	if (err != 0)
		return err;
	int slot = list_temp(named.text);
	err = ::rename(named.text, target) == 0 ? 0 : errno;
	if (err != 0)
		::unlink(named.text);
	unlist_temp(slot);
	return err;
}

} // namespace

int commit_temp(Handle h, const Path &temp, const char *target)
{
	if (temp.text[0] != '\0') {
		int err = close_written(h);
		if (err == 0 && ::rename(temp.text, target) != 0)
			err = errno;
		if (err != 0)
			::unlink(temp.text);
		return err;
	}
	int err = link_unnamed(h, target);
	if (err == EEXIST)
		err = replace_with_unnamed(h, target);
	int closed = close_written(h);
	return err != 0 ? err : closed;
}

Handle create_truncate(const char *path, int &err)
{
	int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	err = fd < 0 ? errno : 0;
	return fd < 0 ? kNoHandle : fd;
}

int write_all(Handle h, const void *bytes, std::size_t n)
{
	const auto *p = static_cast<const char *>(bytes);
	while (n > 0) {
		ssize_t done = ::write(fd_of(h), p, n);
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

int close_written(Handle h)
{
	// Linux closes the descriptor even when close reports an error, so it
	// is never retried.
	return ::close(fd_of(h)) == 0 || errno == EINTR ? 0 : errno;
}

void remove(const char *path)
{
	::unlink(path);
}

bool folder_refuses_new_files(int err)
{
	return err == EACCES || err == EPERM || err == EROFS;
}

// ---- temporary files in flight ----

namespace {

void on_stop_signal(int signal)
{
	remove_listed_temps();
	::signal(signal, SIG_DFL);
	::raise(signal);
}

void install_handlers()
{
	::signal(SIGXFSZ, SIG_IGN);
	for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
		struct sigaction now {};
		if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
			continue;
		struct sigaction stop {};
		stop.sa_handler = on_stop_signal;
		stop.sa_flags = SA_RESTART;
		sigemptyset(&stop.sa_mask);
		::sigaction(signal, &stop, nullptr);
	}
}

} // namespace

void install_signal_handlers()
{
	static std::once_flag installed;
	std::call_once(installed, install_handlers);
}

// ---- the console ----

namespace {

// The character set of the locale the user chose, from the variables
// setlocale would read, in its order; nothing is loaded.
bool locale_is_utf8()
{
	const char *name = nullptr;
	for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
		name = std::getenv(variable);
		if (name && *name)
			break;
	}
	if (!name || !*name)
		return false;
	const char *dot = std::strchr(name, '.');
	if (!dot)
		return false;
	const char *set = dot + 1;
	std::size_t n = std::strcspn(set, "@");
	return (n == 5 && strncasecmp(set, "utf-8", 5) == 0) || (n == 4 && strncasecmp(set, "utf8", 4) == 0);
}

} // namespace

Console standard_output()
{
	Console console;
	console.identity = handle_identity(STDOUT_FILENO);
	console.terminal = ::isatty(STDOUT_FILENO) == 1;
	console.utf8 = console.terminal && locale_is_utf8();
	return console;
}

const bool kConsoleAddsCarriageReturns = false;

unsigned usable_cpus()
{
#ifdef CPU_COUNT
	cpu_set_t set;
	if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return static_cast<unsigned>(CPU_COUNT(&set));
#endif
	long n = ::sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? static_cast<unsigned>(n) : 1;
}

} // namespace lumacut::platform
