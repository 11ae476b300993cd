// lumacut-batch: many cuts in one process. Each job is the four arguments
// of one lumacut run and gets exactly lumacut's console bytes, files and
// status; jobs run in parallel where they share no file, in job order where
// they do, and their console output comes out in job order.
#pragma once

#include "console/output.hpp"

#include <span>
#include <string_view>

namespace lumacut {

inline constexpr std::string_view kBatchUsage =
	"Usage : lumacut-batch [-j N] [-0q] [--tag] [--halt [FORM]] [--dry-run] [JOBS] \n"
	"        lumacut-batch --cut x|y n [--out TEMPLATE] [OPTION]... [BITMAP]... \n"
	"        lumacut-batch --joblog FILE --resume[-failed] [OPTION]... [JOBS] \n";

// The whole program: args is its argument vector, program name first. Jobs
// come from the file JOBS or, without one or with "-", from standard
// input; with --cut from the bitmap operands or the paths on standard input; console bytes go to `out`, the batch's own messages to `err`.
// Returns the status.
int run_batch(std::span<const char *const> args, Output &out, Output &err);

} // namespace lumacut
