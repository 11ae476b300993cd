// Standard output on POSIX.
#include "os/console.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

bool output_was_closed = false;

bool is_closed(int fd)
{
	return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A descriptor at `fd` that fails every use as a closed one would, and is
// a file of its own, which no path outside /proc reaches: the end of a pipe
// that goes the other way, its other end closed.
void fill(int fd)
{
	int ends[2];
	if (::pipe(ends) != 0)
		return;
	const int got = fd == STDIN_FILENO ? ends[1] : ends[0];
	::close(fd == STDIN_FILENO ? ends[0] : ends[1]);
	if (got != fd) {
		::dup2(got, fd);
		::close(got);
	}
	hold_file(fd);
}

// The character set of the locale the user chose, from the variables
// setlocale would read, in its order; nothing is loaded.
bool locale_is_utf8()
{
	const char *name = nullptr;
	for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
		name = std::getenv(variable);
		if (name && *name)
			break;
	}
	if (!name || !*name)
		return false;
	const char *dot = std::strchr(name, '.');
	if (!dot)
		return false;
	const char *set = dot + 1;
	std::size_t n = std::strcspn(set, "@");
	return (n == 5 && strncasecmp(set, "utf-8", 5) == 0) || (n == 4 && strncasecmp(set, "utf8", 4) == 0);
}

} // namespace

void fill_closed_standard_descriptors()
{
	// In order, so each lowest free descriptor is the one being filled.
	for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
		if (!is_closed(fd))
			continue;
		output_was_closed = output_was_closed || fd == STDOUT_FILENO;
		fill(fd);
	}
}

bool progress_wanted()
{
	if (::isatty(STDERR_FILENO) != 1)
		return false;
	struct stat out, err;
	if (::isatty(STDOUT_FILENO) != 1 || ::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0)
		return true;
	return out.st_rdev != err.st_rdev;
}

bool progress_shares_output()
{
	struct stat out, err;
	return ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 &&
		::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

unsigned progress_columns()
{
	struct winsize size {};
	return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

Console standard_output()
{
	Console console;
	if (!output_was_closed)
		console.identity = handle_identity(STDOUT_FILENO);
	console.terminal = ::isatty(STDOUT_FILENO) == 1;
	console.utf8 = console.terminal && locale_is_utf8();
	return console;
}

const bool kConsoleAddsCarriageReturns = false;

bool error_is_terminal()
{
	return ::isatty(STDERR_FILENO) == 1;
}

} // namespace lumacut::os
