// The body as a read-only map of the file: a cut touches only the pages of
// its line, and the pages are the page cache's own, not a copy.
//
// A map has one hazard a copy has not: when another program truncates the
// file, the pages past the new end vanish and reading them faults (SIGBUS).
// read_body_guarded turns that fault into a failed read. Windows refuses to
// truncate a file while a view of it exists, so it needs no guard.
#include "map.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <csetjmp>
#include <csignal>
#include <sys/mman.h>
#endif

namespace lumacut {

#ifdef _WIN32

BodyStorage map_file(int fd, std::size_t length)
{
	HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
	if (file == INVALID_HANDLE_VALUE || length == 0)
		return nullptr;
	HANDLE mapping = ::CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (!mapping)
		return nullptr;
	void *view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
	::CloseHandle(mapping); // the view keeps the mapping alive
	if (!view)
		return nullptr;
	return BodyStorage(static_cast<std::uint8_t *>(view), BodyRelease{length});
}

void BodyRelease::operator()(std::uint8_t *bytes) const
{
	if (mapped_size != 0)
		::UnmapViewOfFile(bytes);
	else
		delete[] bytes;
}

bool read_body_guarded(const LoadedBitmap &, void (*work)(void *), void *context)
{
	work(context);
	return true;
}

#else

BodyStorage map_file(int fd, std::size_t length)
{
	if (length == 0)
		return nullptr;
	void *map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
	if (map == MAP_FAILED)
		return nullptr;
	return BodyStorage(static_cast<std::uint8_t *>(map), BodyRelease{length});
}

void BodyRelease::operator()(std::uint8_t *bytes) const
{
	if (mapped_size != 0)
		::munmap(bytes, mapped_size);
	else
		delete[] bytes;
}

namespace {

// Where a fault inside read_body_guarded returns to. Only `work` runs in
// between, and it must leave no object with a destructor on the stack.
thread_local sigjmp_buf *fault_return = nullptr;

void on_bus_error(int signal)
{
	if (fault_return)
		siglongjmp(*fault_return, 1);
	// Not a read of ours: die of it as if nobody had caught it.
	std::signal(signal, SIG_DFL);
	std::raise(signal);
}

} // namespace

bool read_body_guarded(const LoadedBitmap &bitmap, void (*work)(void *), void *context)
{
	if (bitmap.storage.get_deleter().mapped_size == 0) {
		work(context);
		return true;
	}
	struct sigaction guard {}, previous {};
	guard.sa_handler = on_bus_error;
	sigemptyset(&guard.sa_mask);
	::sigaction(SIGBUS, &guard, &previous);
	sigjmp_buf here;
	volatile bool complete = false;
	if (sigsetjmp(here, 1) == 0) {
		fault_return = &here;
		work(context);
		complete = true;
	}
	fault_return = nullptr;
	::sigaction(SIGBUS, &previous, nullptr);
	return complete;
}

#endif

} // namespace lumacut
