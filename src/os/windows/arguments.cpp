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
	// Names past the fourth are not recorded, so argument_text finds no job entry for them.
	static constexpr std::size_t kMost = 4;
	const char *arguments[kMost] = {};
	// Offsets into text, not pointers, because text may move as later names are appended.
	std::size_t starts[kMost] = {};
	std::size_t count = 0;
	std::wstring text; // each name NUL-terminated
};

thread_local JobNames job_names;

// Appends what convert(out, size) writes, once it has said how much with
// convert(nullptr, 0).
template <typename Text, typename Convert>
void append_converted(Text &text, Convert convert)
{
	const int n = convert(nullptr, 0);
	if (n <= 0)
		return;
	const std::size_t at = text.size();
	text.resize(at + static_cast<std::size_t>(n));
	convert(text.data() + at, n);
}

void append_wide(UINT code_page, std::string_view bytes, std::wstring &wide)
{
	if (!bytes.empty())
		append_converted(wide, [&](wchar_t *out, int n) {
			return ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), out, n);
		});
}

void append_narrow(UINT code_page, std::wstring_view wide, std::string &bytes)
{
	if (!wide.empty())
		append_converted(bytes, [&](char *out, int n) {
			return ::WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), out, n, nullptr,
				nullptr);
		});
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
	append_wide(CP_UTF8, utf8, wide);
	append_narrow(CP_ACP, wide, bytes);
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
			append_wide(CP_UTF8, names[i], here.text);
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
	std::wstring wide;
	const wchar_t *text = argument_text(argument);
	if (!text)
		append_wide(CP_ACP, argument, wide);
	append_narrow(CP_UTF8, text ? std::wstring_view(text) : std::wstring_view(wide), utf8);
}

std::size_t name_folder_length(std::string_view name)
{
	const std::size_t at = name.find_last_of("\\/");
	return at == std::string_view::npos ? 0 : at + 1;
}

} // namespace lumacut::os
