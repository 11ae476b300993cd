// lumacut-batch's command line and its jobs: each job runs through the
// same run() as lumacut, into a buffer of its own, and the scheduler
// decides when. This file wires the parts, each of which has a rule of its
// own: the options, the list, the jobs, the keys that order them, the
// scheduler, the record, --halt, the summary, the progress line and a
// stop's last words.
#include "app/batch/batch.hpp"
#include "app/batch/halt.hpp"
#include "app/batch/job.hpp"
#include "app/batch/log.hpp"
#include "app/batch/state.hpp"
#include "app/batch/stop.hpp"
#include "os/arguments.hpp"
#include "os/cleanup.hpp"
#include "os/clock.hpp"
#include "os/console.hpp"
#include "os/cpus.hpp"
#include "os/descriptors.hpp"
#include "os/error.hpp"
#include "os/identity.hpp"
#include "os/limits.hpp"
#include "os/record.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <thread>

namespace lumacut {

namespace {

// A job prints into its own buffer, so text handed straight to a Windows
// console would overtake the jobs before it: the messages stay bytes.
os::Console buffered(os::Console console)
{
	console.write_wide = nullptr;
	return console;
}

} // namespace

Batch::Batch(os::Handle in, const Options &o, Output &stream, Output &error)
	: list(in, o.nul_separated, o.axis != nullptr, os::kListsHaveByteOrderMarks), options(o), out(stream),
	  err(error), input(in), quiet(o.quiet), console(buffered(os::standard_output())),
	  buffers(new (std::nothrow) ReadBuffer[std::max(o.threads, 1u)])
{
	if (o.axis)
		os::argument_name(o.out_template ? o.out_template : o.pattern.c_str(), pattern);
	if (o.remaining) {
		records.reset(new Records);
		list.keep_raw();
	}
	// A CR that ends a path is taken off a line, so it cannot end one.
	if (std::any_of(o.bitmaps.begin(), o.bitmaps.end(), [](const char *path) {
		    return std::strchr(path, '\n') || std::string_view(path).ends_with('\r');
	    }))
		operand_end = '\0';
}

namespace {

// As many jobs at once as the CPUs allow, and as the descriptors do: each
// job may hold its bitmap, its profile's folder, a temporary file and the
// old profile at once, beside those open now (the list's among them).
constexpr std::size_t kDescriptorsPerJob = 5;

unsigned default_threads()
{
	const unsigned cpus = os::usable_cpus();
	const std::size_t limit = os::descriptor_limit();
	if (limit == 0)
		return cpus;
	const std::size_t open = os::open_descriptors();
	const std::size_t fit = limit > open ? (limit - open) / kDescriptorsPerJob : 0;
	return static_cast<unsigned>(std::clamp<std::size_t>(fit, 1, cpus));
}

// Counts the jobs of a list file beside the reader, for the progress
// line's total.
void count_jobs(os::Handle file, bool nul_separated, Progress &progress)
{
	const std::optional<std::uint64_t> jobs = count_list(file, nul_separated);
	if (jobs && *jobs > 0)
		progress.set_total(*jobs);
}

int run_list(os::Handle input, const Options &options, Output &out, Output &err)
{
	const std::optional<os::FileId> remaining = options.remaining ? os::record_identity(options.remaining) : std::nullopt;
	if (remaining_is_read(options, remaining, err))
		return kExitUsage;
	std::optional<os::FileId> log_identity;
	JobLog log;
	const bool logging = options.joblog && !options.dry_run;
	log.file = logging ? open_log(options, input, log, log_identity, err) : nullptr;
	if (logging && !log.file)
		return kExitUsage;
	std::optional<std::size_t> halt_at = halt_count(options, input, err);
	if (!halt_at)
		return kExitUsage;
	auto *batch = new (std::nothrow) Batch(input, options, out, err);
	if (!batch) {
		err.write("lumacut-batch: out of memory\n");
		return kExitFailure;
	}
	// The remaining-jobs file is written last, over whatever a job wrote
	// there: where it does not exist yet, no job needs keeping from it.
	for (const std::optional<os::FileId> &own : {log_identity, remaining})
		if (own)
			batch->own_files[batch->own_file_count++] = *own;
	batch->halt_at = *halt_at;
	if (log.file) {
		batch->log = &log;
		// On Windows the rows are UTF-8, and the mark says so.
		if (log.fresh && (std::fwrite(os::kTextMark.data(), 1, os::kTextMark.size(), log.file) != os::kTextMark.size() ||
				std::fwrite(kJobLogHeader.data(), 1, kJobLogHeader.size(), log.file) != kJobLogHeader.size() ||
				std::fflush(log.file) != 0))
			log.failed = true;
	}
	std::thread counter;
	const bool beside_output = options.quiet && os::progress_shares_output();
	if (os::progress_wanted() || beside_output) {
		batch->progress.reset(new (std::nothrow) Progress(err, os::monotonic_ns, os::progress_columns));
		batch->progress_beside_output = beside_output && batch->progress;
		if (batch->progress && options.axis && !options.bitmaps.empty())
			batch->progress->set_total(options.bitmaps.size());
		else if (batch->progress && options.list && os::regular_file_size(input)) {
			try {
				counter = std::thread(count_jobs, input, options.nul_separated, std::ref(*batch->progress));
			} catch (...) {
				// No total, then.
			}
		}
	}
	SchedulerHooks hooks{.context = batch, .read = read_job, .at_hand = job_at_hand, .key = key_job, .run = run_job,
		.print = print_job, .print_ahead = print_ahead, .finished = job_finished, .halts = job_halts,
		.halted = job_halted, .idle = idle, .tick_ms = batch->progress ? 100u : 0u,
		// The remaining-jobs file compares the keys of every job, however
		// they run.
		.keys_in_turn = batch->records != nullptr,
		// Under -q a job in flight holds no output, and jobs that succeed
		// print ahead, so twice as many fit the same memory.
		.window_per_worker = options.quiet ? 64u : 32u};
	std::optional<Scheduler> scheduler;
	try {
		scheduler.emplace(hooks);
	} catch (const std::bad_alloc &) {
		// Said below, as the batch's own memory running out anywhere.
	}
	batch->scheduler = scheduler ? &*scheduler : nullptr;
	os::on_stop(last_words, batch);
	const SchedulerResult result = scheduler ? scheduler->run(options.threads) : SchedulerResult{.out_of_memory = true};
	// --halt now has ended the batch on the stopping thread, which is
	// saying its last words; nothing more is said here.
	if (batch->halted_now.load(std::memory_order_relaxed) != 0)
		os::wait_for_the_end();
	if (counter.joinable())
		counter.join();
	if (batch->progress)
		batch->progress->erase();
	out.flush(); // the summary comes after every job's output
	print_summary(err, batch->tally, options, batch->list.fields_left_over(),
		result.stopped ? batch->halted_at.load(std::memory_order_relaxed) : 0);
	int status = batch->tally.status;
	// A list refused or not read whole leaves the remaining-jobs file as it
	// was (it may be the list itself).
	{
		const std::lock_guard lock(batch->accounts);
		// Out of memory, the jobs that finished and never printed count as
		// never finished, as at a stop.
		if (result.out_of_memory && batch->log)
			rows_never_printed(*batch->log);
		if (batch->records && batch->list.not_a_list() == NotAList::no && batch->list.error() == 0)
			write_remaining(*batch);
	}
	if (batch->remaining_failed)
		status = std::max(status, kExitFailure);
	os::on_stop(nullptr, nullptr);
	if (batch->progress)
		batch->progress->finish(batch->tally.jobs, batch->tally.failed);
	if (log.file) {
		batch->log = nullptr;
		if (std::fclose(log.file) != 0 || log.failed) {
			err.write("lumacut-batch: cannot write job log [");
			err.write(options.joblog);
			err.write("]\n");
			status = std::max(status, kExitFailure);
		}
	}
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
	scheduler.reset();
	delete batch;
	if (options.list)
		os::close_input(input);
	return status;
}

} // namespace

int run_batch(std::span<const char *const> args, Output &out, Output &err)
{
	os::raise_descriptor_limit();
	std::optional<Options> options = parse_options(args, err);
	if (!options) {
		err.write(kBatchUsage);
		return kExitUsage;
	}
	if (options->version) {
		out.write("lumacut-batch " LUMACUT_VERSION "\n");
		return kExitOk;
	}
	if (options->help) {
		print_help(out, default_threads());
		return kExitOk;
	}
	os::Handle input = os::standard_input();
	const bool operands_only = options->axis && !options->bitmaps.empty();
	const char *own[] = {options->list, options->joblog, options->remaining};
	os::keep_clear_of(own);
	os::keep_clear_of(options->bitmaps);
	if (options->list) {
		int e = 0;
		input = os::open_input(options->list, e);
		if (input == os::kNoHandle) {
			char text[256];
			err.print("lumacut-batch: cannot read job list [%s]: %s\n", options->list,
				os::error_text(e, text, sizeof text));
			return kExitUsage;
		}
	}
	// No job reaches the list through /dev/stdin or /dev/fd, as a lone
	// lumacut has no such descriptor. Bitmap operands leave standard input
	// to the jobs.
	if (!operands_only)
		os::hold_file(input);
	options->threads = resolve_threads(*options, default_threads());
	if (!os::descriptor_paths_known() && options->threads > 1) {
		err.write("lumacut-batch: this system does not say which paths lead through /dev/fd: "
			  "jobs run one at a time\n");
		options->threads = 1;
	}
	const int status = run_list(input, *options, out, err);
	return status;
}

} // namespace lumacut
