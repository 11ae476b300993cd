// A program's entry point: LUMACUT_MAIN(run) defines the one the platform
// starts, which hands `int run(int argc, char **argv)` the command line as
// the bytes the run reads (on Windows, wmain's UTF-16 text as the ANSI code
// page, os/arguments.hpp). LUMACUT_MAIN_EXPANDING_WILDCARDS(run) also has
// the C runtime expand the wildcards Windows hands a program unexpanded, as
// Windows programs are expected to, so `--cut x 20 scans\*.bmp` cuts every
// bitmap there; a POSIX shell has expanded them already.
#pragma once

#include "os/arguments.hpp"

#ifdef _WIN32
#define LUMACUT_MAIN(run) \
	int wmain(int argc, wchar_t **argv) \
	{ \
		return run(argc, ::lumacut::os::arguments_from_wide(argc, argv)); \
	}
#else
#define LUMACUT_MAIN(run) \
	int main(int argc, char **argv) \
	{ \
		return run(argc, argv); \
	}
#endif

#ifdef __MINGW32__
#define LUMACUT_MAIN_EXPANDING_WILDCARDS(run) \
	extern "C" { \
	int _dowildcard = -1; \
	} \
	LUMACUT_MAIN(run)
#else
#define LUMACUT_MAIN_EXPANDING_WILDCARDS(run) LUMACUT_MAIN(run)
#endif
