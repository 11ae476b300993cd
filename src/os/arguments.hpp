// The command line as the run reads it.
#pragma once

namespace lumacut::os {

#ifdef _WIN32
// wmain's arguments as the bytes main would have been given: the ANSI code
// page, converted as the C runtime converts them (best fit, '?' where
// nothing fits), so the run prints what it always printed. Each keeps its
// UTF-16 text for the file functions (os/windows/paths.hpp). They live as
// long as the process.
char **arguments_from_wide(int argc, wchar_t **wide);
#endif

} // namespace lumacut::os
