// The command line as UTF-16 and as the ANSI bytes the run reads, and the
// names behind the arguments of a batch's jobs, one job a thread.
#include "os/arguments.hpp"
#include "os/windows/windows.hpp"

#include <algorithm>
#include <cwchar>
#include <functional>
#include <new>

namespace lumacut::os {

namespace {

int argument_count = 0;
char **argument_ansi = nullptr;
wchar_t **argument_wide = nullptr;
std::size_t *argument_sizes = nullptr; // of argument_ansi's, not counting the NUL

// A job's arguments beside their names, on the thread that keys or runs it.
struct JobNames {
	static constexpr std::size_t kMost = 4;
	const char *arguments[kMost] = {};
	std::size_t starts[kMost] = {};
	std::size_t count = 0;
	std::wstring text; // each name NUL-terminated
};

thread_local JobNames job_names;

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

void append_utf8(const wchar_t *wide, std::size_t size, std::string &utf8)
{
	if (size == 0)
		return;
	const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
	if (n <= 0)
		return;
	const std::size_t at = utf8.size();
	utf8.resize(at + static_cast<std::size_t>(n));
	::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), utf8.data() + at, n, nullptr, nullptr);
}

// The value of `--option=VALUE` points inside its argument: its UTF-16
// text is what follows the same ASCII start there.
const wchar_t *inside_argument(const char *at)
{
	const std::less<const char *> before;
	for (int i = 0; i < argument_count; ++i) {
		const char *start = argument_ansi[i];
		if (before(at, start) || before(start + argument_sizes[i], at))
			continue;
		const auto offset = static_cast<std::size_t>(at - start);
		const wchar_t *wide = argument_wide[i];
		for (std::size_t k = 0; k < offset; ++k)
			if (static_cast<unsigned char>(start[k]) >= 0x80 || wide[k] != static_cast<wchar_t>(start[k]))
				return nullptr;
		return wide + offset;
	}
	return nullptr;
}

} // namespace

char **arguments_from_wide(int argc, wchar_t **wide)
{
	auto **bytes = new char *[static_cast<std::size_t>(argc) + 1];
	auto *sizes = new std::size_t[static_cast<std::size_t>(argc) + 1];
	for (int i = 0; i < argc; ++i) {
		const int n = ::WideCharToMultiByte(CP_ACP, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
		const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 1;
		sizes[i] = size - 1;
		bytes[i] = new char[size];
		bytes[i][0] = '\0';
		if (n > 0)
			::WideCharToMultiByte(CP_ACP, 0, wide[i], -1, bytes[i], n, nullptr, nullptr);
	}
	bytes[argc] = nullptr;
	argument_count = argc;
	argument_ansi = bytes;
	argument_wide = wide;
	argument_sizes = sizes;
	return bytes;
}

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
	here.count = 0;
	const std::size_t count = std::min({arguments.size(), names.size(), JobNames::kMost});
	try {
		here.text.clear();
		for (std::size_t i = 0; i < count; ++i) {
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
	job_names.count = 0;
}

const wchar_t *argument_text(const char *argument)
{
	const JobNames &here = job_names;
	for (std::size_t i = 0; i < here.count; ++i)
		if (here.arguments[i] == argument)
			return here.text.data() + here.starts[i];
	for (int i = 0; i < argument_count; ++i)
		if (argument_ansi[i] == argument)
			return argument_wide[i];
	return inside_argument(argument);
}

void argument_name(const char *argument, std::string &utf8)
{
	if (const wchar_t *text = argument_text(argument)) {
		append_utf8(text, std::wcslen(text), utf8);
		return;
	}
	std::wstring wide;
	const int n = ::MultiByteToWideChar(CP_ACP, 0, argument, -1, nullptr, 0);
	if (n <= 1)
		return;
	wide.resize(static_cast<std::size_t>(n));
	::MultiByteToWideChar(CP_ACP, 0, argument, -1, wide.data(), n);
	append_utf8(wide.data(), static_cast<std::size_t>(n - 1), utf8);
}

std::size_t name_folder_length(std::string_view name)
{
	const std::size_t at = name.find_last_of("\\/");
	return at == std::string_view::npos ? 0 : at + 1;
}

} // namespace lumacut::os
