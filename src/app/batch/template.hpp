// The profile name of a job of lumacut-batch --cut: a template with GNU
// parallel's replacement strings, filled in from the bitmap's path.
//
//   {}    the path             scans/a.b/scan1.bmp
//   {.}   without extension    scans/a.b/scan1
//   {/}   its last name        scan1.bmp
//   {//}  its folder           scans/a.b  ("." for a bare name)
//   {/.}  last name, no ext.   scan1
//
// An extension is the last dot of the last name and what follows it, as
// parallel takes it; other braces are kept as they are. On Windows the
// template and the path are UTF-8 text (os/arguments.hpp).
#pragma once

#include <string>
#include <string_view>

namespace lumacut {

// The profile name for `path`; false (and `out` as far as it got) when the
// template holds no replacement string, so every job would write one file.
bool fill_template(std::string_view pattern, std::string_view path, std::string &out);

// The template used without --out: the bitmap's name without extension,
// then the axis and index as given ("{.}-x20.csv").
std::string default_template(std::string_view axis, std::string_view index);

} // namespace lumacut
