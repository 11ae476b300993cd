// Standard output on POSIX.
#include "os/console.hpp"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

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

Console standard_output()
{
	Console console;
	console.identity = handle_identity(STDOUT_FILENO);
	console.terminal = ::isatty(STDOUT_FILENO) == 1;
	console.utf8 = console.terminal && locale_is_utf8();
	return console;
}

const bool kConsoleAddsCarriageReturns = false;

} // namespace lumacut::os
