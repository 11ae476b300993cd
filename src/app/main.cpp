// lumacut: prints the two headers of a 24-bit Windows bitmap, cuts one whole
// column ('x') or row ('y') of it, turns each pixel into an 8-bit gray value
// and writes the values to a text file, one per line with CR LF line ends.
// All console text goes to standard output; the exit status is 0 for a
// complete run, 2 for a wrong argument count and 1 for any other failure.
#include "run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	int status = lumacut::run({argv, static_cast<std::size_t>(argc)}, stdout);
	// A report that never reached the user is a failed run.
	errno = 0;
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		int err = errno;
		std::fprintf(stderr, "lumacut: cannot write to standard output%s%s\n",
			err ? ": " : "", err ? std::strerror(err) : "");
		if (status == lumacut::kExitOk)
			status = lumacut::kExitFailure;
	}
	return status;
}
