// The system seam on Windows. Paths stay in the bytes they were given (the
// active code page, the *A functions), so no conversion can make two names
// of one file look different or change what is echoed.
//
// Windows reads the line with positioned ReadFile calls and never maps the
// input: a map whose file sits on a network or removable drive can fail to
// page in, and MinGW has no __try to catch that.
#include "platform.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <mutex>
#include <windows.h>

namespace lumacut::platform {

namespace {

HANDLE win(Handle h)
{
	return reinterpret_cast<HANDLE>(h);
}

Handle ours(HANDLE h)
{
	return h == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<Handle>(h);
}

// The errno a C runtime would give for the Windows errors a run can meet.
int errno_of(DWORD error)
{
	switch (error) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
	case ERROR_BAD_PATHNAME:
	case ERROR_INVALID_DRIVE:
		return ENOENT;
	case ERROR_ACCESS_DENIED:
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
		return EACCES;
	case ERROR_WRITE_PROTECT:
		return EROFS;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_FILENAME_EXCED_RANGE:
		return ENAMETOOLONG;
	case ERROR_DIRECTORY:
		return ENOTDIR;
	default:
		return EIO;
	}
}

int last_errno()
{
	return errno_of(::GetLastError());
}

} // namespace

const char *error_text(int err, char *buf, std::size_t size)
{
	if (::strerror_s(buf, size, err) != 0)
		buf[0] = '\0';
	return buf;
}

// ---- reading the input ----

Handle open_input(const char *path, int &err)
{
	HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
		nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	err = h == INVALID_HANDLE_VALUE ? last_errno() : 0;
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

void close(Handle h)
{
	::CloseHandle(win(h));
}

namespace {

// One ReadFile at most 1 GiB long, so the count fits a DWORD.
constexpr std::size_t kMaxRequest = std::size_t{1} << 30;

std::size_t read_some(Handle h, std::uint8_t *dst, std::size_t n, OVERLAPPED *at)
{
	DWORD got = 0;
	if (!::ReadFile(win(h), dst, static_cast<DWORD>(n < kMaxRequest ? n : kMaxRequest), &got, at))
		return 0;
	return got;
}

} // namespace

std::size_t read(Handle h, std::uint8_t *dst, std::size_t n)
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

std::optional<FaultCount> thread_faults()
{
	return std::nullopt;
}

// ---- files by name ----

namespace {

std::optional<FileId> id_of(HANDLE h)
{
	BY_HANDLE_FILE_INFORMATION info;
	if (!::GetFileInformationByHandle(h, &info))
		return std::nullopt;
	return FileId{info.dwVolumeSerialNumber,
		std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

HANDLE open_for_query(const char *path)
{
	return ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::size_t folder_length(const char *path)
{
	std::size_t keep = 0;
	for (std::size_t i = 0; path[i]; ++i)
		if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
			keep = i + 1;
	return keep;
}

} // namespace

std::optional<FileId> file_identity(const char *path)
{
	HANDLE h = open_for_query(path);
	if (h == INVALID_HANDLE_VALUE)
		return std::nullopt;
	std::optional<FileId> id = id_of(h);
	::CloseHandle(h);
	return id;
}

std::optional<FileId> handle_identity(Handle h)
{
	if (::GetFileType(win(h)) != FILE_TYPE_DISK)
		return std::nullopt;
	return id_of(win(h));
}

int resolve_links(const char *path, Path &target)
{
	// Links on Windows are followed by the file system itself, and a rename
	// replaces a link rather than its target; profiles are plain files here.
	const std::size_t n = std::strlen(path);
	if (n >= kPathMax)
		return ENAMETOOLONG;
	std::memcpy(target.text, path, n + 1);
	return 0;
}

Target inspect(const char *path)
{
	HANDLE h = open_for_query(path);
	if (h == INVALID_HANDLE_VALUE)
		return Target{TargetKind::missing, 0, 0};
	BY_HANDLE_FILE_INFORMATION info{};
	const bool known = ::GetFileInformationByHandle(h, &info);
	const DWORD type = ::GetFileType(h);
	::CloseHandle(h);
	const bool regular = known && type == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
	return Target{regular ? TargetKind::regular : TargetKind::other,
		info.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0444u : 0666u, known ? info.nNumberOfLinks : 1};
}

int check_writable(const char *path)
{
	HANDLE h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
		nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return last_errno();
	::CloseHandle(h);
	return 0;
}

namespace {

constexpr char kTempPrefix[] = ".lumacut-";
constexpr std::size_t kTempChars = 12;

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

} // namespace

int create_temp(const char *target, std::optional<unsigned> mode, Path &temp, Handle &h)
{
	static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	const std::size_t keep = folder_length(target);
	if (keep + sizeof kTempPrefix + kTempChars >= kPathMax)
		return ENAMETOOLONG;
	std::memcpy(temp.text, target, keep);
	std::memcpy(temp.text + keep, kTempPrefix, sizeof kTempPrefix - 1);
	char *name = temp.text + keep + sizeof kTempPrefix - 1;
	const DWORD attributes = mode && (*mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
	for (int attempt = 0; attempt < 100; ++attempt) {
		std::uint64_t bits = name_bits();
		for (std::size_t i = 0; i < kTempChars; ++i, bits /= 36)
			name[i] = kAlphabet[bits % 36];
		name[kTempChars] = '\0';
		HANDLE file = ::CreateFileA(temp.text, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
			attributes | FILE_ATTRIBUTE_HIDDEN, nullptr);
		if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS)
			continue;
		if (file == INVALID_HANDLE_VALUE)
			return last_errno();
		h = ours(file);
		return 0;
	}
	return EEXIST;
}

Handle create_truncate(const char *path, int &err)
{
	HANDLE h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
		FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
		h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
	err = h == INVALID_HANDLE_VALUE ? last_errno() : 0;
	return ours(h);
}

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

int close_written(Handle h)
{
	return ::CloseHandle(win(h)) ? 0 : last_errno();
}

namespace {

int replace(const char *temp, const char *target)
{
	// The replaced file's attributes stay with the name, so clear the
	// hidden mark first.
	DWORD attributes = ::GetFileAttributesA(temp);
	if (attributes != INVALID_FILE_ATTRIBUTES)
		::SetFileAttributesA(temp, attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN});
	// A target that another program (or a look at its identity) holds open
	// for a moment refuses the replace; such a hold passes quickly.
	for (int attempt = 0;; ++attempt) {
		if (::MoveFileExA(temp, target, MOVEFILE_REPLACE_EXISTING))
			return 0;
		const DWORD error = ::GetLastError();
		if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100)
			return errno_of(error);
		::Sleep(2);
	}
}

} // namespace

int commit_temp(Handle h, const Path &temp, const char *target)
{
	int err = close_written(h);
	if (err == 0)
		err = replace(temp.text, target);
	if (err != 0)
		remove(temp.text);
	return err;
}

void remove(const char *path)
{
	::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
	::DeleteFileA(path);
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
	std::signal(signal, SIG_DFL);
	std::raise(signal);
}

void install_handlers()
{
	for (int signal : {SIGINT, SIGTERM}) {
		auto before = std::signal(signal, on_stop_signal);
		if (before == SIG_IGN)
			std::signal(signal, SIG_IGN);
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

// Unicode text straight to the console, whatever its code page; the line
// feeds become CR LF as the text-mode stream would make them.
void write_console_wide(std::u16string_view text)
{
	HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
	DWORD done = 0;
	for (std::size_t from = 0; from < text.size();) {
		std::size_t end = text.find(u'\n', from);
		std::size_t stop = end == std::u16string_view::npos ? text.size() : end;
		if (stop > from)
			::WriteConsoleW(console, reinterpret_cast<const wchar_t *>(text.data() + from),
				static_cast<DWORD>(stop - from), &done, nullptr);
		if (end == std::u16string_view::npos)
			break;
		::WriteConsoleW(console, L"\r\n", 2, &done, nullptr);
		from = end + 1;
	}
}

} // namespace

Console standard_output()
{
	Console console;
	HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
	if (out != INVALID_HANDLE_VALUE && out != nullptr) {
		console.identity = handle_identity(ours(out));
		DWORD mode = 0;
		console.terminal = ::GetConsoleMode(out, &mode) != 0;
		if (console.terminal)
			console.write_wide = write_console_wide;
	}
	return console;
}

const bool kConsoleAddsCarriageReturns = true;

unsigned usable_cpus()
{
	DWORD_PTR process = 0, system = 0;
	unsigned n = 0;
	if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system))
		for (; process; process &= process - 1)
			++n;
	return n > 0 ? n : 1;
}

} // namespace lumacut::platform
