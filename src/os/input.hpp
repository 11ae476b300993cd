// Reading the input bitmap: open, sequential and positioned reads, its
// size, and a read-only map whose faults a guard turns into failed reads.
//
// Nothing here allocates from the C++ heap: a run under a tight memory limit
// must end with a message, never in std::terminate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumacut::os {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Opens an existing file for binary reading; kNoHandle and err on failure.
Handle open_input(const char *path, int &err);
void close_input(Handle h);
// Reads at the file position until n bytes arrived, the input ended or
// failed; returns the count.
std::size_t read_input(Handle h, std::uint8_t *dst, std::size_t n);
// One read at the file position, of whatever has arrived (a pipe's bytes as
// they come): the count, 0 at the end of the input, -1 with err on failure.
long read_some(Handle h, std::uint8_t *dst, std::size_t n, int &err);
// Standard input, for reading a list from it.
Handle standard_input();
// The same at a file offset, leaving the file position alone.
std::size_t read_at(Handle h, std::uint8_t *dst, std::size_t n, std::uint64_t offset);
// A handle through which another thread may read_at the file while h's
// reader goes on: h itself where positioned reads leave the file position
// alone (POSIX), a handle of its own on the file where they do not
// (Windows); kNoHandle when none could be had. Given back with
// close_positioned_reader(reader, h).
Handle positioned_reader(Handle h);
void close_positioned_reader(Handle reader, Handle h);
// The size of a regular file; nullopt for pipes, FIFOs, devices and files
// that report 0 bytes (procfs), whose size is only known by reading them.
std::optional<std::uint64_t> regular_file_size(Handle h);

// A read-only map of a file's first `size` bytes, where the system offers
// one the tool may use. Reading a page that another program has truncated
// away faults; guarded_read turns that fault into a failed read.
struct Map {
	const std::uint8_t *bytes;
	std::size_t size;
};
std::optional<Map> map_file(Handle h, std::size_t size);
void unmap(Map map);
// Runs work(context) and returns true, or false when a read of a map faulted
// under it. work must leave no object with a destructor on its stack.
bool guarded_read(void (*work)(void *), void *context);

// The size of a memory page.
std::size_t page_size();

// Page faults this thread has taken so far, where the system counts them.
struct FaultCount {
	long minor;
	long major;
};
std::optional<FaultCount> thread_faults();

} // namespace lumacut::os
