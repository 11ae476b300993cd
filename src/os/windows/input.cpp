// Reading the input on Windows. The line is read with positioned ReadFile
// calls and the input is never mapped: a map whose file sits on a network
// or removable drive can fail to page in, and MinGW has no __try to catch
// that.
#include "os/error.hpp"
#include "os/shortage.hpp"
#include "os/identity.hpp"
#include "os/input.hpp"
#include "os/windows/windows.hpp"

#include <cerrno>

namespace lumacut::os {

Handle open_input(const char *path, int &err)
{
	HANDLE h = open_shared(path, GENERIC_READ, OPEN_EXISTING, err);
	note_refused(err);
	if (h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_DISK)
		note_read_once(); // a pipe's bytes, once read, are gone
	if (h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK) {
		BY_HANDLE_FILE_INFORMATION info;
		if (::GetFileInformationByHandle(h, &info) &&
			(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
			::CloseHandle(h);
			err = EISDIR;
			return kNoHandle;
		}
	}
	return ours(h);
}

Handle open_input(const char *path, int &err, InputFacts &facts)
{
	const Handle h = open_input(path, err);
	if (h != kNoHandle)
		facts = {handle_identity(h), regular_file_size(h)};
	return h;
}

void close_input(Handle h)
{
	::CloseHandle(win(h));
}

namespace {

std::size_t read_some(Handle h, std::uint8_t *dst, std::size_t n, OVERLAPPED *at)
{
	DWORD got = 0;
	if (!::ReadFile(win(h), dst, static_cast<DWORD>(n < kMaxRequest ? n : kMaxRequest), &got, at))
		return 0;
	return got;
}

} // namespace

std::size_t read_input(Handle h, std::uint8_t *dst, std::size_t n)
{
	std::size_t have = 0;
	while (have < n) {
		std::size_t got = read_some(h, dst + have, n - have, nullptr);
		if (got == 0)
			break;
		have += got;
	}
	return have;
}

long read_some(Handle h, std::uint8_t *dst, std::size_t n, int &err)
{
	DWORD got = 0;
	if (::ReadFile(win(h), dst, static_cast<DWORD>(n < kMaxRequest ? n : kMaxRequest), &got, nullptr)) {
		err = 0;
		return static_cast<long>(got);
	}
	// A pipe whose writer has gone reports it as an error: the end.
	const DWORD error = ::GetLastError();
	if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_NO_DATA ||
		error == ERROR_PIPE_NOT_CONNECTED) {
		err = 0;
		return 0;
	}
	err = errno_of(error);
	return -1;
}

Handle standard_input()
{
	return ours(::GetStdHandle(STD_INPUT_HANDLE));
}

std::size_t read_at(Handle h, std::uint8_t *dst, std::size_t n, std::uint64_t offset)
{
	std::size_t have = 0;
	while (have < n) {
		OVERLAPPED at{};
		const std::uint64_t where = offset + have;
		at.Offset = static_cast<DWORD>(where);
		at.OffsetHigh = static_cast<DWORD>(where >> 32);
		std::size_t got = read_some(h, dst + have, n - have, &at);
		if (got == 0)
			break;
		have += got;
	}
	return have;
}

// A positioned ReadFile on a synchronous handle moves that handle's file
// pointer, so a second reader of the file needs a handle of its own: one
// that shares the file object (DuplicateHandle) would share the pointer too.
Handle positioned_reader(Handle h)
{
	HANDLE own = ::ReOpenFile(win(h), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
	if (own == INVALID_HANDLE_VALUE) {
		WidePath path;
		const DWORD n = ::GetFinalPathNameByHandleW(win(h), path.text, static_cast<DWORD>(kWidePathMax), 0);
		if (n == 0 || n >= kWidePathMax)
			return kNoHandle;
		own = ::CreateFileW(path.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	}
	return ours(own);
}

void close_positioned_reader(Handle reader, Handle)
{
	::CloseHandle(win(reader));
}

std::optional<std::uint64_t> regular_file_size(Handle h)
{
	LARGE_INTEGER size;
	if (::GetFileType(win(h)) != FILE_TYPE_DISK || !::GetFileSizeEx(win(h), &size) || size.QuadPart <= 0)
		return std::nullopt;
	return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<Map> map_file(Handle, std::size_t)
{
	return std::nullopt;
}

void unmap(Map) {}

bool guarded_read(void (*work)(void *), void *context)
{
	work(context);
	return true;
}

std::optional<bool> pages_in_cache(Handle, const Map &, std::uint64_t, std::size_t)
{
	return std::nullopt;
}

std::size_t page_size()
{
	SYSTEM_INFO info;
	::GetSystemInfo(&info);
	return info.dwPageSize;
}

std::optional<FaultCount> thread_faults()
{
	return std::nullopt;
}

} // namespace lumacut::os
