// lumacut-batch's command line and its jobs: each job runs through the
// same run() as lumacut, into a buffer of its own, and the scheduler
// decides when (scheduler.hpp).
#include "app/batch.hpp"
#include "app/job_keys.hpp"
#include "app/job_list.hpp"
#include "app/progress.hpp"
#include "app/run.hpp"
#include "app/scheduler.hpp"
#include "os/clock.hpp"
#include "os/console.hpp"
#include "os/cpus.hpp"
#include "os/descriptors.hpp"
#include "os/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

namespace lumacut {

namespace {

struct Options {
	unsigned threads = 1;
	bool nul_separated = false;
	bool quiet = false;
	bool help = false;
	const char *list = nullptr; // null: standard input
};

// A whole number from 1 to kMaxCpus, digits only (leading zeros too).
std::optional<unsigned> parse_count(std::string_view text)
{
	if (text.empty())
		return std::nullopt;
	unsigned n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		n = n * 10 + static_cast<unsigned>(c - '0');
		if (n > os::kMaxCpus)
			return std::nullopt;
	}
	if (n == 0)
		return std::nullopt;
	return n;
}

// The options, or nullopt with what is wrong said on `err`.
std::optional<Options> parse_options(std::span<const char *const> args, Output &err)
{
	Options options;
	bool threads_given = false, have_list = false, options_ended = false;
	for (std::size_t i = 1; i < args.size(); ++i) {
		const std::string_view a = args[i];
		if (options_ended || a == "-" || !a.starts_with("-")) {
			if (have_list) {
				err.print("lumacut-batch: one job list at most, not also '%s'\n", args[i]);
				return std::nullopt;
			}
			have_list = true;
			options.list = a == "-" ? nullptr : args[i];
		} else if (a == "--") {
			options_ended = true;
		} else if (a == "-0") {
			options.nul_separated = true;
		} else if (a == "-q") {
			options.quiet = true;
		} else if (a == "-h") {
			options.help = true;
		} else if (a.starts_with("-j")) {
			const bool attached = a.size() > 2;
			if (!attached && i + 1 == args.size()) {
				err.print("lumacut-batch: -j wants a number from 1 to %u\n", os::kMaxCpus);
				return std::nullopt;
			}
			const char *value = attached ? args[i] + 2 : args[++i];
			std::optional<unsigned> n = parse_count(value);
			if (!n) {
				err.print("lumacut-batch: -j wants a number from 1 to %u, not '%s'\n", os::kMaxCpus, value);
				return std::nullopt;
			}
			options.threads = *n;
			threads_given = true;
		} else {
			err.print("lumacut-batch: unknown option '%s'\n", args[i]);
			return std::nullopt;
		}
	}
	if (!threads_given)
		options.threads = os::usable_cpus();
	return options;
}

void print_help(Output &out)
{
	out.write(kBatchUsage);
	out.print("  -j N  run N jobs at once, 1 to %u; by default as many as this process has CPUs:\n"
		  "        those its affinity allows, within its cgroup's CPU quota (%u here)\n",
		os::kMaxCpus, os::usable_cpus());
	out.write("  -0    the job list's fields end in NUL bytes, four to a job, as find -print0 writes them\n"
		  "  -q    print only the console output of jobs that failed, and the summary\n"
		  "  -h    print this help\n"
		  "  --    end the options: a job list named -j follows as -- -j\n"
		  "Each job is one line of the four lumacut arguments, in.bmp line.csv x|y n, separated by\n"
		  "TAB characters, from the file JOBS or from standard input.\n");
}

// ---- the jobs ----

// A job prints into its own buffer, so text handed straight to a Windows
// console would overtake the jobs before it: the messages stay bytes.
os::Console buffered(os::Console console)
{
	console.write_wide = nullptr;
	return console;
}

struct Tally {
	int status = kExitOk;
	std::size_t jobs = 0, failed = 0, first_failed = 0;
};

struct Batch {
	JobList list;
	Output &out;
	bool quiet;
	os::Console console = buffered(os::standard_output());
	// One read buffer a worker, kept warm from job to job; none if they
	// cannot be had, and the cut then reads through the stack.
	std::unique_ptr<ReadBuffer[]> buffers;
	std::unique_ptr<Progress> progress;
	Tally tally;

	Batch(os::Handle input, const Options &options, Output &o)
		: list(input, options.nul_separated), out(o), quiet(options.quiet),
		  buffers(new (std::nothrow) ReadBuffer[std::max(options.threads, 1u)])
	{
	}
};

SchedulerHooks::Read read_job(void *context, std::unique_ptr<Job> &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	try {
		job = std::make_unique<Job>();
		if (batch.list.next(job->fields, job->number) != JobList::Next::job)
			return SchedulerHooks::Read::end;
	} catch (const std::bad_alloc &) {
		// The list keeps the job for the next call.
		job.reset();
		return SchedulerHooks::Read::no_memory;
	}
	job->keys = keys_of(job->fields);
	return SchedulerHooks::Read::job;
}

RunEnd run_job(void *context, Job &job, unsigned worker)
{
	Batch &batch = *static_cast<Batch *>(context);
	InputOps input = kSystemInput;
	input.buffer = batch.buffers ? &batch.buffers[worker] : nullptr;
	const char *argv[5] = {"lumacut"};
	std::size_t argc = 1;
	if (job.fields.runnable())
		for (std::size_t i = 0; i < 4; ++i)
			argv[argc++] = job.fields.field(i);
	os::take_shortage();
	profile_memory_ran_out();
	job.status = run({argv, argc}, job.output, batch.console, input);
	// Both asked before anything returns, so both are clear for the next job.
	const os::Shortage met = os::take_shortage();
	const bool memory = profile_memory_ran_out();
	// An input that can be read only once cannot give its bytes to a second
	// run: what the job met is its result. Such a job ran alone (its input
	// keys it as a barrier), so no other job's descriptors or memory were
	// what it lacked.
	if (met.read_once)
		return RunEnd::finished;
	if (job.output.error() == ENOMEM)
		return RunEnd::short_of_memory;
	return met.refused || memory ? RunEnd::refused : RunEnd::finished;
}

void print_job(void *context, Job &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	Tally &tally = batch.tally;
	if (!batch.quiet || job.status != kExitOk)
		batch.out.write(job.output.text());
	++tally.jobs;
	tally.status = std::max(tally.status, job.status);
	if (job.status != kExitOk && tally.failed++ == 0)
		tally.first_failed = job.number;
}

void idle(void *context)
{
	Batch &batch = *static_cast<Batch *>(context);
	batch.out.flush();
	if (batch.progress)
		batch.progress->update(batch.tally.jobs, batch.tally.failed);
}

// ---- the progress line's total ----

// Counts the jobs of a list file beside the reader, through positioned
// reads of the same descriptor, so it costs neither a descriptor nor the
// reader's place.
void count_jobs(os::Handle list, bool nul_separated, Progress &progress)
{
	static constexpr std::size_t kChunk = std::size_t{1} << 16;
	std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunk]);
	if (!chunk)
		return;
	const std::uint8_t end = nul_separated ? '\0' : '\n';
	std::uint64_t ends = 0, at = 0;
	std::uint8_t last = end;
	for (std::size_t got; (got = os::read_at(list, chunk.get(), kChunk, at)) > 0; at += got) {
		ends += static_cast<std::uint64_t>(std::count(chunk.get(), chunk.get() + got, end));
		last = chunk[got - 1];
	}
	if (at == 0)
		return;
	const std::uint64_t lines = ends + (last != end ? 1 : 0);
	progress.set_total(nul_separated ? (lines + 3) / 4 : lines);
}

// ---- the end ----

void print_summary(Output &err, const Tally &tally, const Options &options, std::size_t left_over)
{
	if (tally.failed == 0)
		return;
	err.print("lumacut-batch: %zu of %zu jobs failed, the first %s %zu", tally.failed, tally.jobs,
		options.nul_separated ? "is job" : "on line", tally.first_failed);
	if (left_over > 0)
		err.print("; the job list ends inside a job: %zu field%s left over", left_over, left_over == 1 ? "" : "s");
	err.write("\n");
}

// One line on why the list was refused before any job ran.
void say_not_a_list(Output &err, const Options &options, NotAList what)
{
	const char *name = options.list ? options.list : "-";
	switch (what) {
	case NotAList::bitmap:
		err.print("lumacut-batch: job list [%s] is a bitmap, not a list of jobs\n", name);
		break;
	case NotAList::utf16:
		err.print("lumacut-batch: job list [%s] is UTF-16 text: write the list as bytes, as find and printf do\n", name);
		break;
	case NotAList::nul_bytes:
		err.print("lumacut-batch: job list [%s] holds NUL bytes: if they separate the fields, say -0\n", name);
		break;
	case NotAList::no:
		break;
	}
}

int run_list(os::Handle input, const Options &options, Output &out, Output &err)
{
	// Out of memory with the list still open, a reader may still use the
	// batch: it then lives as long as the process.
	auto *batch = new (std::nothrow) Batch(input, options, out);
	if (!batch) {
		err.write("lumacut-batch: out of memory\n");
		return kExitFailure;
	}
	std::thread counter;
	if (os::progress_wanted()) {
		batch->progress.reset(new (std::nothrow) Progress(err, os::monotonic_ns, os::progress_columns));
		if (batch->progress && options.list && os::regular_file_size(input)) {
			try {
				counter = std::thread(count_jobs, input, options.nul_separated, std::ref(*batch->progress));
			} catch (...) {
				// No total, then.
			}
		}
	}
	SchedulerHooks hooks{batch, read_job, run_job, print_job, idle, batch->progress ? 100u : 0u};
	const SchedulerResult result = run_jobs(hooks, options.threads);
	if (counter.joinable())
		counter.join();
	if (batch->progress)
		batch->progress->erase();
	out.flush(); // the summary comes after every job's output
	print_summary(err, batch->tally, options, batch->list.fields_left_over());
	int status = batch->tally.status;
	if (batch->list.not_a_list() != NotAList::no) {
		say_not_a_list(err, options, batch->list.not_a_list());
		status = std::max(status, kExitUsage);
	} else if (batch->list.error() != 0) {
		char text[256];
		err.print("lumacut-batch: cannot read job list [%s]: %s\n", options.list ? options.list : "-",
			os::error_text(batch->list.error(), text, sizeof text));
		status = std::max(status, kExitUsage);
	}
	if (result.out_of_memory) {
		err.write("lumacut-batch: out of memory\n");
		status = std::max(status, kExitFailure);
	}
	if (!result.reader_left_running) {
		delete batch;
		if (options.list)
			os::close_input(input);
	}
	return status;
}

} // namespace

int run_batch(std::span<const char *const> args, Output &out, Output &err)
{
	std::optional<Options> options = parse_options(args, err);
	if (!options) {
		err.write(kBatchUsage);
		return kExitUsage;
	}
	if (options->help) {
		print_help(out);
		return kExitOk;
	}
	os::Handle input = os::standard_input();
	if (!options->list)
		os::disown_descriptor(0); // the list: no job reads or writes it as /dev/stdin
	if (options->list) {
		int e = 0;
		input = os::open_input(options->list, e);
		if (input == os::kNoHandle) {
			char text[256];
			err.print("lumacut-batch: cannot read job list [%s]: %s\n", options->list,
				os::error_text(e, text, sizeof text));
			return kExitUsage;
		}
		os::disown_standard_input_if_list(input);
	}
	return run_list(input, *options, out, err);
}

} // namespace lumacut
