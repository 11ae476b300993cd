// What lumacut-batch says on standard error at its end: how many jobs
// failed, the first few of them by number, where --halt stopped the batch,
// and why a list was refused before any job ran.
#pragma once

#include "app/batch/list.hpp"
#include "app/lumacut/run.hpp"
#include "console/output.hpp"

#include <cstddef>

namespace lumacut {

struct Options;

// The summary names the first few failed jobs.
constexpr std::size_t kNamedFailures = 5;

struct Tally {
	int status = kExitOk;
	std::size_t jobs = 0, failed = 0;
	std::size_t first_failed[kNamedFailures] = {};
};

// What a job's number counts: "line", "job" (of a NUL-separated list) or
// "bitmap".
const char *number_unit(const Options &options);

// `halted_at`: the job --halt stopped the batch at, 0 for none.
void print_summary(Output &err, const Tally &tally, const Options &options, std::size_t left_over, std::size_t halted_at);

void say_not_a_list(Output &err, const Options &options, NotAList what);

} // namespace lumacut
