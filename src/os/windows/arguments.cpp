// The command line as UTF-16 and as the ANSI bytes the run reads, and the
// names behind the arguments of a batch's jobs, one job a thread.
#include "os/arguments.hpp"
#include "os/windows/paths.hpp"

#include <algorithm>
#include <new>

namespace lumacut::os {

namespace {

int argument_count = 0;
char **argument_ansi = nullptr;
wchar_t **argument_wide = nullptr;

// A job's arguments beside their names, on the thread that keys or runs it.
struct JobNames {
	// Names past the fourth are not recorded, so argument_text finds no job entry for them.
	static constexpr std::size_t kMost = 4;
	const char *arguments[kMost] = {};
	// Offsets into text, not pointers, because text may move as later names are appended.
	std::size_t starts[kMost] = {};
	std::size_t count = 0;
	std::wstring text; // each name NUL-terminated
};

thread_local JobNames job_names;

// Appends without a terminator. Empty or unconvertible input leaves wide as it was, so the
// caller's NUL then makes an empty name.
void append_wide(std::string_view utf8, std::wstring &wide)
{
	if (utf8.empty())
		return;
	const int size = static_cast<int>(utf8.size());
	const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
	if (n <= 0)
		return;
	const std::size_t at = wide.size();
	wide.resize(at + static_cast<std::size_t>(n));
	::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data() + at, n);
}

} // namespace

// Keeps both arrays by pointer for argument_text, so wide and the returned array must outlive
// every lookup.
char **arguments_from_wide(int argc, wchar_t **wide)
{
	auto **bytes = new char *[static_cast<std::size_t>(argc) + 1];
	for (int i = 0; i < argc; ++i) {
		const int n = ::WideCharToMultiByte(CP_ACP, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
		// The length of -1 makes n count the terminating NUL; a failed conversion still gets one
		// byte, for an empty string.
		const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 1;
		bytes[i] = new char[size];
		bytes[i][0] = '\0';
		if (n > 0)
			::WideCharToMultiByte(CP_ACP, 0, wide[i], -1, bytes[i], n, nullptr, nullptr);
	}
	bytes[argc] = nullptr;
	argument_count = argc;
	argument_ansi = bytes;
	argument_wide = wide;
	return bytes;
}

// Goes through UTF-16 to reach the ANSI code page, and appends to bytes without a NUL; a failed
// conversion appends nothing.
void argument_bytes(std::string_view utf8, std::string &bytes)
{
	std::wstring wide;
	append_wide(utf8, wide);
	if (wide.empty())
		return;
	const int size = static_cast<int>(wide.size());
	const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
	if (n <= 0)
		return;
	const std::size_t at = bytes.size();
	bytes.resize(at + static_cast<std::size_t>(n));
	::WideCharToMultiByte(CP_ACP, 0, wide.data(), size, bytes.data() + at, n, nullptr, nullptr);
}

ArgumentNames::ArgumentNames(std::span<const char *const> arguments, std::span<const char *const> names)
{
	JobNames &here = job_names;
	// Zeroed before text changes, so running out of memory midway leaves no entry pointing into
	// half-built text.
	here.count = 0;
	const std::size_t count = std::min({arguments.size(), names.size(), JobNames::kMost});
	try {
		here.text.clear();
		for (std::size_t i = 0; i < count; ++i) {
			// Names "ab" and "c" start at 0 and 3, and text ends up 5 long.
			here.starts[i] = here.text.size();
			append_wide(names[i], here.text);
			here.text.push_back(L'\0');
		}
	} catch (const std::bad_alloc &) {
		held_ = false;
		return;
	}
	std::copy_n(arguments.begin(), count, here.arguments);
	here.count = count;
}

ArgumentNames::~ArgumentNames()
{
	// Must run on the thread that built the names, since job_names is per thread.
	job_names.count = 0;
}

// Matches by address, not by content: a copy of an argument is not found and gives nullptr. The
// thread's job names are searched before the process's own arguments.
const wchar_t *argument_text(const char *argument)
{
	const JobNames &here = job_names;
	for (std::size_t i = 0; i < here.count; ++i)
		if (here.arguments[i] == argument)
			return here.text.data() + here.starts[i];
	for (int i = 0; i < argument_count; ++i)
		if (argument_ansi[i] == argument)
			return argument_wide[i];
	return nullptr;
}

} // namespace lumacut::os
