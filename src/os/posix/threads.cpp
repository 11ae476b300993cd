// Threads on POSIX: glibc's default attributes for new threads, and its
// heap arenas.
#include "os/threads.hpp"

#include <cstddef>
#include <malloc.h>
#include <pthread.h>

namespace lumacut::os {

namespace {

// A cut's deepest stack holds two 64 KiB buffers and a few paths; the
// sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStack = std::size_t{8} << 20;
#else
constexpr std::size_t kStack = std::size_t{1} << 20;
#endif

} // namespace

void prepare_for_threads()
{
#if defined(__GLIBC__)
	// A job allocates a few small buffers, which each thread's cache of
	// freed blocks serves without the heap's lock.
	::mallopt(M_ARENA_MAX, 1);
	pthread_attr_t attr;
	if (::pthread_attr_init(&attr) != 0)
		return;
	if (::pthread_attr_setstacksize(&attr, kStack) == 0)
		::pthread_setattr_default_np(&attr);
	::pthread_attr_destroy(&attr);
#endif
}

void place_worker(unsigned)
{
	// Linux spreads a process's threads over every processor it may use.
}

} // namespace lumacut::os
