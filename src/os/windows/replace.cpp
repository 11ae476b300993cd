// The profile file on Windows: a hidden temporary file in the target's
// folder, moved over the target.
#include "os/replace.hpp"
#include "os/windows/windows.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace lumacut::os {

namespace {

std::size_t folder_length(const char *path)
{
	std::size_t keep = 0;
	for (std::size_t i = 0; path[i]; ++i)
		if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
			keep = i + 1;
	return keep;
}

} // namespace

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
		remove_file(temp.text);
	return err;
}

void remove_file(const char *path)
{
	::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
	::DeleteFileA(path);
}

bool folder_refuses_new_files(int err)
{
	return err == EACCES || err == EPERM || err == EROFS;
}

} // namespace lumacut::os
