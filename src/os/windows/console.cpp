// Standard output on Windows: a console is handed UTF-16.
#include "os/console.hpp"
#include "os/windows/calls.hpp"
#include "os/windows/windows.hpp"

namespace lumacut::os {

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

// Windows hands a process no descriptors it could reuse for a file.
void fill_closed_standard_descriptors() {}

bool progress_wanted()
{
	DWORD mode = 0;
	HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE);
	// One console serves both where both are consoles.
	return windows_calls.get_console_mode(err, &mode) && !windows_calls.get_console_mode(out, &mode);
}

bool progress_shares_output()
{
	DWORD mode = 0;
	return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) &&
		::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

unsigned progress_columns()
{
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info))
		return 0;
	const SHORT columns = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
	return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

Console standard_output()
{
	Console console;
	HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
	if (out != INVALID_HANDLE_VALUE && out != nullptr) {
		console.identity = handle_identity(ours(out));
		DWORD mode = 0;
		console.terminal = windows_calls.get_console_mode(out, &mode) != 0;
		if (console.terminal)
			console.write_wide = write_console_wide;
	}
	return console;
}

const bool kConsoleAddsCarriageReturns = true;

bool error_is_terminal()
{
	DWORD mode = 0;
	return windows_calls.get_console_mode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

} // namespace lumacut::os
