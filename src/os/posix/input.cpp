// Reading the input on POSIX: descriptors, pread and a guarded map.
#include "os/error.hpp"
#include "os/shortage.hpp"
#include "os/identity.hpp"
#include "os/input.hpp"
#include "os/posix/descriptors.hpp"
#include "os/posix/posix.hpp"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumacut::os {

// A file the run holds for itself, reached through a descriptor link, is
// not there for the run, as a descriptor it does not have: asked of what
// was opened, and before the open where it may wait (a pipe whose writer
// is gone).
Handle open_input(const char *path, int &err)
{
	InputFacts facts;
	return open_input(path, err, facts);
}

Handle open_input(const char *path, int &err, InputFacts &facts)
{
	struct stat st;
	err = ENOENT;
	if (holds_streams() && ::stat(path, &st) == 0 && names_held_file(path, id_of(st)))
		return kNoHandle;
	int fd = clear_of_named(::open(path, O_RDONLY | O_CLOEXEC));
	err = fd < 0 ? errno : 0;
	note_refused(err);
	if (fd < 0)
		return kNoHandle;
	const bool known = ::fstat(fd, &st) == 0;
	if (known && names_held_file(path, id_of(st))) {
		::close(fd);
		err = ENOENT;
		return kNoHandle;
	}
	if (!known || !S_ISREG(st.st_mode))
		note_read_once();
	if (known)
		facts = {id_of(st), S_ISREG(st.st_mode) && st.st_size > 0
				? std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size))
				: std::nullopt};
	return fd;
}

void close_input(Handle h)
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

std::size_t read_input(Handle h, std::uint8_t *dst, std::size_t n)
{
	return read_until(n, [&](std::size_t have) { return ::read(fd_of(h), dst + have, n - have); });
}

long read_some(Handle h, std::uint8_t *dst, std::size_t n, int &err)
{
	for (;;) {
		ssize_t got = ::read(fd_of(h), dst, n);
		if (got < 0 && errno == EINTR)
			continue;
		err = got < 0 ? errno : 0;
		return static_cast<long>(got);
	}
}

Handle standard_input()
{
	return STDIN_FILENO;
}

std::size_t read_at(Handle h, std::uint8_t *dst, std::size_t n, std::uint64_t offset)
{
	return read_until(n, [&](std::size_t have) {
		return ::pread(fd_of(h), dst + have, n - have, static_cast<off_t>(offset + have));
	});
}

// pread leaves the file offset alone: the reader's own descriptor serves.
Handle positioned_reader(Handle h)
{
	return h;
}

void close_positioned_reader(Handle, Handle) {}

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
	// The signal mask need not be saved (a system call per chunk of a
	// column): the handler runs with SA_NODEFER and an empty sa_mask, so it
	// blocks nothing that jumping out would have to unblock.
	if (sigsetjmp(here, 0) == 0) {
		fault_return = &here;
		work(context);
		complete = true;
	}
	fault_return = nullptr;
	return complete;
}

std::optional<bool> pages_in_cache(Handle h, const Map &map, std::uint64_t offset, std::size_t length)
{
#ifdef __linux__
	// Linux answers "in memory" for every page of a file the caller neither
	// owns nor may write, so that nobody learns what others read: only the
	// owner's answer, or root's, tells anything.
	struct stat st;
	const uid_t me = ::geteuid();
	if (::fstat(fd_of(h), &st) != 0 || (st.st_uid != me && me != 0))
		return std::nullopt;
	const std::uintptr_t page = page_size();
	const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(map.bytes) + static_cast<std::uintptr_t>(offset);
	const std::uintptr_t end = (at + length + page - 1) / page * page;
	unsigned char pages[512];
	for (std::uintptr_t from = at / page * page; from < end;) {
		const std::size_t n = std::min<std::uintptr_t>(sizeof pages, (end - from) / page);
		if (::mincore(reinterpret_cast<void *>(from), n * page, pages) != 0)
			return std::nullopt;
		if (std::any_of(pages, pages + n, [](unsigned char p) { return (p & 1) == 0; }))
			return false;
		from += n * page;
	}
	return true;
#else
	static_cast<void>(h), static_cast<void>(map), static_cast<void>(offset), static_cast<void>(length);
	return std::nullopt;
#endif
}

std::size_t page_size()
{
	static const std::size_t size = [] {
		const long n = ::sysconf(_SC_PAGESIZE);
		return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
	}();
	return size;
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

} // namespace lumacut::os
