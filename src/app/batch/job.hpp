// A job of lumacut-batch, as the scheduler's hooks see it: read from the
// list (or with --cut made from a bitmap's path), keyed by the files it
// shares, run through the same run() as lumacut into a buffer of its own,
// and printed in its turn, so that it prints exactly what its lumacut
// prints. Each hook takes the Batch as its context.
#pragma once

#include "app/batch/scheduler.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace lumacut {

SchedulerHooks::Read read_job(void *context, std::unique_ptr<Job> &job);
bool job_at_hand(void *context);
void key_job(void *context, Job &job);
RunEnd run_job(void *context, Job &job, unsigned worker);
void print_job(void *context, Job &job);
bool print_ahead(void *context, Job &job);
void job_finished(void *context, Job &job);
void idle(void *context);

// The job as a lumacut command: lumacut and the fields it was given, as
// the list names them for a record, or in the bytes lumacut prints for the
// console.
std::span<const char *const> command_of(const Job &job, const char *(&command)[5], bool printed = false);

} // namespace lumacut
