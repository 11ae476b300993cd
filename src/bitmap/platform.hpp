// The one seam between the tool and the operating system. Everything that
// differs between POSIX and Windows is declared here and defined once per
// system, in platform_posix.cpp or platform_windows.cpp; the build picks one.
//
// Nothing here allocates from the C++ heap: a run under a tight memory limit
// must end with a message, never in std::terminate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace lumacut::platform {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// The system's error number (errno, or a Windows error mapped to errno) as a
// text in buf. Thread-safe, unlike std::strerror.
const char *error_text(int err, char *buf, std::size_t size);

// ---- reading the input ----

// Opens an existing file for binary reading; kNoHandle and err on failure.
Handle open_input(const char *path, int &err);
void close(Handle h);
// Reads at the file position until n bytes arrived, the input ended or
// failed; returns the count.
std::size_t read(Handle h, std::uint8_t *dst, std::size_t n);
// The same at a file offset, leaving the file position alone.
std::size_t read_at(Handle h, std::uint8_t *dst, std::size_t n, std::uint64_t offset);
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

// Page faults this thread has taken so far, where the system counts them.
struct FaultCount {
	long minor;
	long major;
};
std::optional<FaultCount> thread_faults();

// ---- files by name ----

// What names a file, links followed: device and inode, or volume and index.
struct FileId {
	std::uint64_t device;
	std::uint64_t index;
	friend bool operator==(const FileId &, const FileId &) = default;
};
std::optional<FileId> file_identity(const char *path);
std::optional<FileId> handle_identity(Handle h);

inline constexpr std::size_t kPathMax = 4096;
struct Path {
	char text[kPathMax];
};

// The file a profile path finally names: symbolic links followed, relative
// link targets taken from the link's folder. A dangling link names the file
// it would create. 0, or the error number.
int resolve_links(const char *path, Path &target);

enum class TargetKind { missing, regular, other };
struct Target {
	TargetKind kind;
	unsigned mode;      // permission bits of an existing file
	std::uint64_t links; // hard links of an existing file
};
Target inspect(const char *path);

// Opens an existing file for writing without truncating it: 0 when the user
// may write it, else the error number.
int check_writable(const char *path);

// A new temporary file beside `target`, created with 0666 less the umask
// or, given, `mode`: where the file system allows, one with no name yet
// (nothing to clean up if the process dies), else a hidden name of fixed
// length in the same folder. 0, or the error number; `temp` holds its name,
// empty for a file with none.
int create_temp(const char *target, std::optional<unsigned> mode, Path &temp, Handle &h);
// Closes the written temporary file and puts it in the target's place in
// one step. 0, or the error number; on failure no temporary name is left.
int commit_temp(Handle h, const Path &temp, const char *target);
// Creates or truncates a file for writing in place; kNoHandle and err.
Handle create_truncate(const char *path, int &err);
// Writes all n bytes; 0, or the error number.
int write_all(Handle h, const void *bytes, std::size_t n);
// Closes a file being written; 0, or the error number of a failed close.
int close_written(Handle h);
void remove(const char *path);

// Whether a failure to create a temporary file is the folder refusing new
// files (then the profile is written in place), not a failure of the run.
bool folder_refuses_new_files(int err);

// ---- temporary files in flight ----

// A temporary profile file is listed while it is written, so that an
// interrupting signal removes it before the process dies. The list is a
// fixed table shared by every thread; both calls are lock-free.
// A path too long for the table (over 2 KiB) is not listed: -1.
int list_temp(const char *path);
void unlist_temp(int slot);
// Removes every listed file; async-signal-safe, for the handlers.
void remove_listed_temps();

// Once per process: a write past the file-size limit fails with EFBIG
// instead of killing the process, and SIGINT, SIGTERM, SIGHUP and SIGPIPE
// remove the listed temporary files before the default action (a signal
// ignored at start stays ignored).
void install_signal_handlers();

// ---- the console ----

// The real standard output, as the run's decisions need it.
struct Console {
	std::optional<FileId> identity; // the file it writes to
	bool terminal = false;
	bool utf8 = false; // a terminal whose locale's character set is UTF-8
	// Hands UTF-16 text to a Windows console; null elsewhere. Whatever was
	// printed before it must have been flushed.
	void (*write_wide)(std::u16string_view text) = nullptr;
};
Console standard_output();

// Whether the console stream turns each line feed into CR LF (a text-mode
// stream on Windows); then text sent through it carries bare line feeds.
extern const bool kConsoleAddsCarriageReturns;

// The CPUs this process may run on, per its affinity; at least 1.
unsigned usable_cpus();

} // namespace lumacut::platform
