// The profile file on Windows. The gate is the target opened for writing as
// it is (OPEN_EXISTING), which answers as a plain write would: a read-only
// file or one the user may not write refuses, and one another program
// holds is waited for a moment. A regular file with one link is then
// replaced by a hidden temporary file in its folder through
// ReplaceFile, which carries the old file's attributes, access list,
// creation time and named streams over to the new one (its owner becomes
// the writer); a new file is moved into place without replacing anything,
// and where another run made the name meanwhile, the write goes back
// through the gate. Anything else (a stream, a device, a file with more
// links), and a file in a folder that refuses new files, is written in
// place under a lock, its old bytes kept to be put back should the write
// fail.
//
// Paths are full wide paths: ReplaceFile, which needs one, and names longer
// than MAX_PATH both work.
#include "os/error.hpp"
#include "os/shortage.hpp"
#include "os/replace.hpp"
#include "os/temporary.hpp"
#include "os/windows/calls.hpp"
#include "os/windows/cleanup.hpp"
#include "os/windows/windows.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <cerrno>
#include <cstring>
#include <cwchar>

namespace lumacut::os {

int write_all(Handle h, const void *bytes, std::size_t n)
{
	const auto *p = static_cast<const char *>(bytes);
	while (n > 0) {
		DWORD done = 0;
		const DWORD ask = static_cast<DWORD>(n < kMaxRequest ? n : kMaxRequest);
		if (!windows_calls.write_file(win(h), p, ask, &done, nullptr))
			return last_errno();
		if (done == 0)
			return EIO;
		p += done;
		n -= done;
	}
	return 0;
}


namespace {

// Each round back through the gate means another program made or removed
// the name between the gate and the move; this many rounds is a livelock.
constexpr int kRounds = 100;

// A hidden temporary file beside the target, listed before it exists.
struct Temp {
	WidePath path;
	HANDLE handle = INVALID_HANDLE_VALUE;
	int slot = kNoSlot;
	bool exists = false;
};

void delete_file(const wchar_t *path)
{
	::SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
	::DeleteFileW(path);
}

void unlist(Temp &temp)
{
	unlist_temp(temp.slot);
	temp.slot = kNoSlot;
}

// Makes the temporary file, listed before it exists, and opens it shared for
// deleting, so a stop can remove it while it is written.
int make_temp(const WidePath &target, Temp &temp)
{
	const std::size_t keep = folder_length(target.view());
	if (keep == 0)
		return ENOENT;
	if (keep + kTempName - 1 >= kWidePathMax)
		return ENAMETOOLONG;
	for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
		char name[kTempName];
		new_temp_name(name);
		std::wmemcpy(temp.path.text, target.text, keep);
		std::copy_n(name, kTempName, temp.path.text + keep);
		temp.path.size = keep + kTempName - 1;
		if (!extend_if_long(temp.path))
			return ENAMETOOLONG;
		NamingWindow window;
		temp.slot = list_temp(temp.path.text);
		temp.handle = ::CreateFileW(temp.path.text, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
			FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, nullptr);
		if (temp.handle != INVALID_HANDLE_VALUE) {
			temp.exists = true;
			return 0;
		}
		const DWORD error = ::GetLastError();
		unlist(temp);
		if (error != ERROR_FILE_EXISTS)
			return errno_of(error);
	}
	return EEXIST;
}

// Closes and removes the temporary file. false where another program holds
// it open without letting it be deleted: it then stays, and its name goes
// into `left_behind` for the message.
bool discard(Temp &temp, char (&left_behind)[4096])
{
	if (temp.handle != INVALID_HANDLE_VALUE)
		::CloseHandle(temp.handle);
	temp.handle = INVALID_HANDLE_VALUE;
	if (!temp.exists)
		return true;
	NamingWindow window;
	delete_file(temp.path.text);
	const bool gone = ::GetFileAttributesW(temp.path.text) == INVALID_FILE_ATTRIBUTES;
	unlist(temp);
	temp.exists = false;
	if (!gone)
		narrow_into(CP_ACP, temp.path.text, left_behind, sizeof left_behind);
	return gone;
}

void discard(Temp &temp)
{
	char ignored[4096];
	discard(temp, ignored);
}

bool is_sharing_violation(DWORD error)
{
	return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Runs attempt (which answers 0 or a Windows error) again while another
// program holds the file for a moment, as an indexer or a virus scanner
// does, for about hold_ms in all. A refusal is final at once.
template <class Attempt>
DWORD retry_sharing_violations(Attempt attempt)
{
	const ULONGLONG start = ::GetTickCount64();
	for (;;) {
		const DWORD error = attempt();
		if (!is_sharing_violation(error) || ::GetTickCount64() - start >= windows_calls.hold_ms)
			return error;
		::Sleep(10);
	}
}

// Moves the temporary file to the target's name, which must be free: a
// move that replaced would need only delete rights on whatever took the
// name meanwhile, and so go past its gate.
DWORD move_to_free_name(Temp &temp, const WidePath &target)
{
	return retry_sharing_violations([&]() -> DWORD {
		NamingWindow window;
		if (windows_calls.move_file(temp.path.text, target.text, 0)) {
			unlist(temp);
			temp.exists = false;
			return 0;
		}
		return ::GetLastError();
	});
}

DWORD replace_existing(Temp &temp, const WidePath &target)
{
	return retry_sharing_violations([&]() -> DWORD {
		NamingWindow window;
		if (windows_calls.replace_file(target.text, temp.path.text, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
			    nullptr, nullptr)) {
			unlist(temp);
			temp.exists = false;
			return 0;
		}
		const DWORD error = ::GetLastError();
		// The old file is gone and the new one is only under its temporary
		// name: from here on a stop must leave it.
		if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT)
			unlist(temp);
		return error;
	});
}

bool fail(WriteFailure &failure, int err, bool creating)
{
	failure.err = err;
	failure.creating = creating;
	return false;
}

enum class Put {
	done,
	again,   // the name was made or removed since the gate, which must answer anew
	refused, // the old file would not be replaced: a plain write may still do
	failed,
};

// The temporary file holds the profile and no other name does: it stays,
// and the message names it.
Put keep_as_only_copy(Temp &temp, DWORD error, WriteFailure &failure)
{
	temp.exists = false;
	failure.holds_profile = true;
	narrow_into(CP_ACP, temp.path.text, failure.left_behind, sizeof failure.left_behind);
	fail(failure, errno_of(error), false);
	return Put::failed;
}

// Puts the complete temporary file in the target's place: over the old
// file, keeping what ReplaceFile keeps, or as a new name. again: the name
// was made or removed since the gate, which must answer anew.
Put put_in_place(Temp &temp, const WidePath &target, bool existing, WriteFailure &failure)
{
	// ReplaceFile gives the new file the old one's attributes; a new name
	// must not stay hidden.
	::SetFileAttributesW(temp.path.text, FILE_ATTRIBUTE_NORMAL);
	DWORD error = existing ? replace_existing(temp, target) : move_to_free_name(temp, target);
	if (existing && error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
		error = move_to_free_name(temp, target);
		if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
			// Another run has made the name meanwhile: back through the
			// gate, the temporary file listed again.
			NamingWindow window;
			temp.slot = list_temp(temp.path.text);
			return Put::again;
		}
		if (error != 0)
			return keep_as_only_copy(temp, error, failure);
	}
	if (error == 0)
		return Put::done;
	if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_FILE_NOT_FOUND)
		return Put::again;
	const bool disk_full = kind_of(errno_of(error)) == ErrorKind::room;
	fail(failure, errno_of(error), !disk_full);
	// A file that may be written but not deleted, or one another program
	// keeps open without letting it go: ReplaceFile needs both, a plain
	// write neither.
	return existing && !disk_full ? Put::refused : Put::failed;
}

// The old bytes of a file written in place, what a failure puts back; none
// kept where the file cannot be read (it may be open for writing only) or
// is larger than a run should hold in memory.
struct OldBytes {
	std::unique_ptr<char[]> bytes;
	std::size_t size = 0;
	bool kept = false;
};

constexpr std::uint64_t kMaxKept = std::uint64_t{64} << 20;

OldBytes keep_old_bytes(HANDLE h)
{
	OldBytes old;
	HANDLE reader =
		windows_calls.reopen_file(h, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
	if (reader == INVALID_HANDLE_VALUE)
		return old;
	LARGE_INTEGER size;
	if (::GetFileSizeEx(reader, &size) && size.QuadPart >= 0 && static_cast<std::uint64_t>(size.QuadPart) <= kMaxKept) {
		old.size = static_cast<std::size_t>(size.QuadPart);
		old.bytes.reset(new (std::nothrow) char[old.size]);
		std::size_t have = 0;
		DWORD got = 0;
		while (old.bytes && have < old.size &&
			::ReadFile(reader, old.bytes.get() + have, static_cast<DWORD>(old.size - have), &got, nullptr) && got > 0)
			have += got;
		old.kept = old.bytes && have == old.size;
	}
	::CloseHandle(reader);
	return old;
}

// The new bytes from the file's start, and only then its end cut where they
// end: until the last one, every old byte is either still there or kept.
int write_over(HANDLE h, FileWriter writer, void *context)
{
	LARGE_INTEGER start{};
	if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
		return last_errno();
	if (int err = writer(context, ours(h)))
		return err;
	return ::SetEndOfFile(h) ? 0 : last_errno();
}

bool put_back(HANDLE h, const OldBytes &old)
{
	LARGE_INTEGER start{};
	return old.kept && ::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) &&
		write_all(ours(h), old.bytes.get(), old.size) == 0 && ::SetEndOfFile(h);
}

// Where the file is: a disk file under a lock on one byte far beyond any
// data (so readers are not locked out), so two runs leave one whole
// profile, and its old bytes kept until the new ones are all written.
bool write_in_place(HANDLE h, FileWriter writer, void *context, WriteFailure &failure)
{
	int err = 0;
	if (::GetFileType(h) == FILE_TYPE_DISK) {
		OVERLAPPED beyond{};
		beyond.OffsetHigh = 1u << 30; // 2^62
		::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &beyond);
		const OldBytes old = keep_old_bytes(h);
		InPlaceWindow window;
		err = write_over(h, writer, context);
		if (err != 0 && !put_back(h, old))
			failure.incomplete = true;
	} else {
		err = writer(context, ours(h));
	}
	if (!::CloseHandle(h) && err == 0)
		err = last_errno();
	return err == 0 || fail(failure, err, false);
}

// The target opened for writing, waited for while another program holds
// it; INVALID_HANDLE_VALUE and the Windows error where it cannot be.
HANDLE open_target(const WidePath &path, DWORD share, DWORD disposition, DWORD &error)
{
	HANDLE h = INVALID_HANDLE_VALUE;
	error = retry_sharing_violations([&]() -> DWORD {
		h = windows_calls.create_file(path.text, GENERIC_WRITE, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
			nullptr);
		return h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
	});
	return h;
}

bool open_in_place(const WidePath &path, FileWriter writer, void *context, WriteFailure &failure)
{
	DWORD error = 0;
	HANDLE h = open_target(path, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, error);
	if (h == INVALID_HANDLE_VALUE)
		return fail(failure, errno_of(error), true);
	return write_in_place(h, writer, context, failure);
}

HANDLE open_gate(const WidePath &path, DWORD &error)
{
	return open_target(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, error);
}

// The profile into the temporary file, closed; 0 or the error number, and
// then the file is gone.
int fill_temp(Temp &temp, FileWriter writer, void *context)
{
	int err = writer(context, ours(temp.handle));
	if (!::CloseHandle(temp.handle) && err == 0)
		err = last_errno();
	temp.handle = INVALID_HANDLE_VALUE;
	if (err != 0)
		discard(temp);
	return err;
}

// What the file is to this run: the input, one of its records, or (once
// the gate has opened it) standard output's own file.
std::optional<Written> what_it_is(const WriteRequest &request, const std::optional<FileId> &id, bool opened)
{
	if (id && id == request.input)
		return Written::is_input;
	if (id && names_record(request, *id))
		return Written::is_record;
	if (id && opened && id == request.console)
		return Written::is_console;
	return std::nullopt;
}

Written written(bool ok)
{
	return ok ? Written::file : Written::failed;
}

Written write_any(const WriteRequest &request, WriteFailure &failure)
{
	if (request.input || !request.records.empty())
		if (std::optional<Written> said = what_it_is(request, file_identity(request.path), false))
			return *said;
	WidePath target;
	if (int err = wide_path(request.path, target))
		return written(fail(failure, err, true));
	const bool stream = names_stream(target);
	Temp temp;
	for (int round = 0;; ++round) {
		if (round == kRounds) {
			discard(temp);
			return written(fail(failure, EEXIST, true));
		}
		DWORD error = 0;
		HANDLE gate = open_gate(target, error);
		const bool existing = gate != INVALID_HANDLE_VALUE;
		if (!existing) {
			if (error != ERROR_FILE_NOT_FOUND) {
				discard(temp);
				return written(fail(failure, errno_of(error), true));
			}
			if (stream)
				return written(open_in_place(target, request.writer, request.context, failure));
		} else {
			if (std::optional<Written> said = what_it_is(request, handle_identity(ours(gate)), true)) {
				::CloseHandle(gate);
				discard(temp);
				return *said;
			}
			BY_HANDLE_FILE_INFORMATION info{};
			if (stream || ::GetFileType(gate) != FILE_TYPE_DISK || !::GetFileInformationByHandle(gate, &info) ||
				info.nNumberOfLinks != 1 || !take_own_name(target, gate)) {
				discard(temp);
				return written(write_in_place(gate, request.writer, request.context, failure));
			}
			::CloseHandle(gate);
		}
		if (!temp.exists) {
			if (int err = make_temp(target, temp)) {
				if (err == EACCES || err == EPERM || err == EROFS)
					return written(open_in_place(target, request.writer, request.context, failure));
				return written(fail(failure, err, !(existing && err == ENOSPC)));
			}
			if (int err = fill_temp(temp, request.writer, request.context))
				return written(fail(failure, err, false));
		}
		switch (put_in_place(temp, target, existing, failure)) {
		case Put::done:
			return Written::file;
		case Put::refused:
			if (!discard(temp, failure.left_behind))
				return Written::failed;
			failure = WriteFailure{};
			return written(open_in_place(target, request.writer, request.context, failure));
		case Put::failed:
			discard(temp);
			return Written::failed;
		case Put::again:
			break;
		}
	}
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
