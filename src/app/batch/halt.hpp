// --halt, in GNU parallel's terms: once a count of jobs of a kind (failed,
// succeeded, done, or a share of all jobs where their number is known) has
// finished, no job after the one that reached it starts; with `now` the
// batch ends there as a stop signal ends it.
#pragma once

#include "app/batch/scheduler.hpp"
#include "console/output.hpp"
#include "os/input.hpp"

#include <cstddef>
#include <optional>

namespace lumacut {

struct Options;

// The count of jobs of its kind that halts the batch; null, said on `err`,
// where it is a share of jobs whose number is not known.
std::optional<std::size_t> halt_count(const Options &options, os::Handle input, Output &err);

// The scheduler's hooks: whether a job done for good halts the batch, and
// what it does once that job may print.
bool job_halts(void *context, const Job &job);
void job_halted(void *context, Job &job);

} // namespace lumacut
