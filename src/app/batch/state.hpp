// One batch's state, shared by its parts: the scheduler hands it to every
// hook, and a stop's last words read it. What a stop reports (the tally,
// the job log's rows, the records) is kept whole under one lock, `accounts`.
#pragma once

#include "app/batch/list.hpp"
#include "app/batch/options.hpp"
#include "app/batch/progress.hpp"
#include "app/batch/record.hpp"
#include "app/batch/scheduler.hpp"
#include "app/batch/summary.hpp"
#include "app/lumacut/run.hpp"
#include "console/output.hpp"
#include "os/console.hpp"
#include "os/identity.hpp"
#include "os/input.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace lumacut {

struct Batch {
	Batch(os::Handle in, const Options &o, Output &stream, Output &error);

	JobList list;
	const Options &options;
	Output &out;
	Output &err;
	os::Handle input;
	bool quiet;
	std::size_t next_operand = 0; // with --cut and bitmaps as operands
	bool remaining_failed = false; // the --remaining file could not be written
	// How the remaining-jobs file ends a --cut operand: a line feed, as a
	// path list has it, unless a path holds one, which would come back as
	// two paths; then every path ends in a NUL byte, as -0 reads them.
	char operand_end = '\n';
	os::Console console;
	// One read buffer a worker, kept warm from job to job; none if they
	// cannot be had, and the cut then reads through the stack.
	std::unique_ptr<ReadBuffer[]> buffers;
	std::unique_ptr<Progress> progress;
	bool progress_beside_output = false; // on the terminal the output goes to
	// --halt: the jobs counted towards it, and the count that halts.
	std::atomic<std::size_t> halt_count{0};
	std::size_t halt_at = 0;
	std::atomic<std::size_t> halted_now{0}; // with --halt now: the job's number, once
	std::atomic<std::size_t> halted_at{0};  // the job --halt stopped the batch at
	// The job log's and the remaining-jobs file's files, which no job's
	// profile may be.
	os::FileId own_files[2] = {};
	std::size_t own_file_count = 0;
	std::string pattern; // --cut's template as os::argument_name gives it

	// Held a moment at a time, and never while a job's output is written,
	// which may wait for its reader; a stop waits a second at most for it.
	std::timed_mutex accounts;
	Tally tally;
	std::unique_ptr<Records> records; // with --remaining
	JobLog *log = nullptr; // with --joblog
	Scheduler *scheduler = nullptr; // its jobs, set before a stop can come
};

} // namespace lumacut
