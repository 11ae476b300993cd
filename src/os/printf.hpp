// LUMACUT_PRINTF(pattern, first): the format attribute of a function that
// takes printf's arguments, in the dialect of the C runtime the build
// prints through (MinGW's stdio is GNU's, not Microsoft's).
#pragma once

#if defined(__MINGW32__)
#define LUMACUT_PRINTF(pattern, first) __attribute__((format(gnu_printf, pattern, first)))
#else
#define LUMACUT_PRINTF(pattern, first) __attribute__((format(printf, pattern, first)))
#endif
