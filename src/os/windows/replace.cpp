// The profile file on Windows. The gate is the target opened for writing as
// it is (OPEN_EXISTING), which answers as a plain write would: a read-only
// file or one the user may not write refuses. A regular file with one link
// is then replaced by a hidden temporary file in its folder through
// ReplaceFile, which carries the old file's attributes, access list,
// creation time and named streams over to the new one (its owner becomes
// the writer); a new file is moved into place. Anything else, and a file in
// a folder that refuses new files, is written in place under a lock.
#include "os/error.hpp"
#include "os/shortage.hpp"
#include "os/replace.hpp"
#include "os/windows/cleanup.hpp"
#include "os/windows/windows.hpp"

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lumacut::os {

int write_all(Handle h, const void *bytes, std::size_t n)
{
	const auto *p = static_cast<const char *>(bytes);
	while (n > 0) {
		DWORD done = 0;
		const DWORD ask = static_cast<DWORD>(n < kMaxRequest ? n : kMaxRequest);
		if (!::WriteFile(win(h), p, ask, &done, nullptr))
			return last_errno();
		if (done == 0)
			return EIO;
		p += done;
		n -= done;
	}
	return 0;
}

namespace {

constexpr std::size_t kPathMax = 4096;

std::size_t folder_length(const char *path)
{
	std::size_t keep = 0;
	for (std::size_t i = 0; path[i]; ++i)
		if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
			keep = i + 1;
	return keep;
}

std::uint64_t name_bits()
{
	static std::atomic<std::uint64_t> counter{0};
	LARGE_INTEGER now;
	::QueryPerformanceCounter(&now);
	std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
		std::uint64_t{::GetCurrentProcessId()} << 40 ^ counter.fetch_add(0x9E3779B97F4A7C15u);
	x = (x ^ x >> 30) * 0xBF58476D1CE4E5B9u;
	x = (x ^ x >> 27) * 0x94D049BB133111EBu;
	return x ^ x >> 31;
}

constexpr char kTempPrefix[] = ".lumacut-";
constexpr std::size_t kTempChars = 12;

// A hidden temporary file beside `target`, listed before it exists.
struct Temp {
	char path[kPathMax] = {};
	HANDLE handle = INVALID_HANDLE_VALUE;
	int slot = kNoSlot;
};

void delete_file(const char *path)
{
	::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
	::DeleteFileA(path);
}

int make_temp(const char *target, Temp &temp)
{
	static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	const std::size_t keep = folder_length(target);
	if (keep + sizeof kTempPrefix + kTempChars >= kPathMax)
		return ENAMETOOLONG;
	std::memcpy(temp.path, target, keep);
	std::memcpy(temp.path + keep, kTempPrefix, sizeof kTempPrefix - 1);
	char *name = temp.path + keep + sizeof kTempPrefix - 1;
	for (int attempt = 0; attempt < 100; ++attempt) {
		std::uint64_t bits = name_bits();
		for (std::size_t i = 0; i < kTempChars; ++i, bits /= 36)
			name[i] = kAlphabet[bits % 36];
		name[kTempChars] = '\0';
		NamingWindow window;
		temp.slot = list_temp(temp.path);
		temp.handle = ::CreateFileA(temp.path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
			FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, nullptr);
		if (temp.handle != INVALID_HANDLE_VALUE)
			return 0;
		const DWORD error = ::GetLastError();
		unlist_temp(temp.slot);
		temp.slot = kNoSlot;
		if (error != ERROR_FILE_EXISTS)
			return errno_of(error);
	}
	return EEXIST;
}

void discard(Temp &temp)
{
	if (temp.handle != INVALID_HANDLE_VALUE)
		::CloseHandle(temp.handle);
	temp.handle = INVALID_HANDLE_VALUE;
	NamingWindow window;
	delete_file(temp.path);
	unlist_temp(temp.slot);
	temp.slot = kNoSlot;
}

// Puts the complete temporary file in the target's place: over the old
// file, keeping what ReplaceFile keeps, or as a new name. A target that
// another program (or a look at its identity) holds open for a moment
// refuses; such a hold passes quickly.
int put_in_place(Temp &temp, const char *target, bool existing)
{
	// ReplaceFile gives the new file the old one's attributes; a new name
	// must not stay hidden.
	::SetFileAttributesA(temp.path, FILE_ATTRIBUTE_NORMAL);
	for (int attempt = 0;; ++attempt) {
		BOOL done;
		{
			NamingWindow window;
			done = existing ? ::ReplaceFileA(target, temp.path, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
						  nullptr, nullptr)
					: ::MoveFileExA(temp.path, target, 0);
			if (done) {
				unlist_temp(temp.slot);
				temp.slot = kNoSlot;
				return 0;
			}
		}
		const DWORD error = ::GetLastError();
		if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100)
			return errno_of(error);
		::Sleep(2);
	}
}

bool fail(WriteFailure &failure, int err, bool creating)
{
	failure.err = err;
	failure.creating = creating;
	return false;
}

// Where the file is: a disk file under a lock on one byte far beyond any
// data (so readers are not locked out) and then emptied, so two runs leave
// one whole profile.
bool write_in_place(HANDLE h, FileWriter writer, void *context, WriteFailure &failure)
{
	int err = 0;
	if (::GetFileType(h) == FILE_TYPE_DISK) {
		OVERLAPPED beyond{};
		beyond.OffsetHigh = 1u << 30; // 2^62
		::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &beyond);
		LARGE_INTEGER start{};
		if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h))
			err = last_errno();
	}
	if (err == 0)
		err = writer(context, ours(h));
	if (!::CloseHandle(h) && err == 0)
		err = last_errno();
	return err == 0 || fail(failure, err, false);
}

bool open_in_place(const char *path, FileWriter writer, void *context, WriteFailure &failure)
{
	HANDLE h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
		FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return fail(failure, last_errno(), true);
	return write_in_place(h, writer, context, failure);
}

bool is_space_error(int err)
{
	return err == ENOSPC;
}

bool replace_whole(const char *path, bool existing, FileWriter writer, void *context, WriteFailure &failure)
{
	Temp temp;
	if (int err = make_temp(path, temp)) {
		if (err == EACCES || err == EPERM || err == EROFS)
			return open_in_place(path, writer, context, failure);
		return fail(failure, err, !(existing && is_space_error(err)));
	}
	int err = writer(context, ours(temp.handle));
	if (err == 0 && !::CloseHandle(temp.handle))
		err = last_errno();
	temp.handle = err == 0 ? INVALID_HANDLE_VALUE : temp.handle;
	if (err != 0) {
		discard(temp);
		return fail(failure, err, false);
	}
	if ((err = put_in_place(temp, path, existing)) != 0) {
		discard(temp);
		return fail(failure, err, !is_space_error(err));
	}
	return true;
}

} // namespace

namespace {

// What the gate's file is to this run: the input, or standard output's own
// file.
std::optional<Written> gate_says(const WriteRequest &request, HANDLE gate)
{
	const std::optional<FileId> id = handle_identity(ours(gate));
	if (id && id == request.input)
		return Written::is_input;
	if (id && id == request.console)
		return Written::is_console;
	return std::nullopt;
}

Written write_any(const WriteRequest &request, WriteFailure &failure)
{
	const char *path = request.path;
	if (request.input && file_identity(path) == request.input)
		return Written::is_input;
	HANDLE gate = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
		nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	bool ok;
	if (gate == INVALID_HANDLE_VALUE) {
		const DWORD error = ::GetLastError();
		if (error != ERROR_FILE_NOT_FOUND)
			ok = fail(failure, errno_of(error), true);
		else
			ok = replace_whole(path, false, request.writer, request.context, failure);
		return ok ? Written::file : Written::failed;
	}
	if (std::optional<Written> said = gate_says(request, gate)) {
		::CloseHandle(gate);
		return *said;
	}
	BY_HANDLE_FILE_INFORMATION info{};
	if (::GetFileType(gate) != FILE_TYPE_DISK || !::GetFileInformationByHandle(gate, &info) ||
		info.nNumberOfLinks != 1)
		ok = write_in_place(gate, request.writer, request.context, failure);
	else {
		::CloseHandle(gate);
		ok = replace_whole(path, true, request.writer, request.context, failure);
	}
	return ok ? Written::file : Written::failed;
}

} // namespace

Written write_file(const WriteRequest &request, WriteFailure &failure)
{
	const Written written = write_any(request, failure);
	if (written == Written::failed)
		note_refused(failure.err);
	return written;
}

} // namespace lumacut::os
