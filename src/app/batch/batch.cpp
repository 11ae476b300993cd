// lumacut-batch's command line and its jobs: each job runs through the
// same run() as lumacut, into a buffer of its own, and the scheduler
// decides when (batch/scheduler.hpp).
#include "app/batch/batch.hpp"
#include "app/batch/options.hpp"
#include "app/batch/template.hpp"
#include "app/batch/keys.hpp"
#include "app/batch/log.hpp"
#include "app/batch/list.hpp"
#include "app/batch/progress.hpp"
#include "app/lumacut/run.hpp"
#include "app/batch/scheduler.hpp"
#include "os/arguments.hpp"
#include "os/cleanup.hpp"
#include "os/clock.hpp"
#include "os/console.hpp"
#include "os/cpus.hpp"
#include "os/descriptors.hpp"
#include "os/held.hpp"
#include "os/identity.hpp"
#include "os/error.hpp"
#include "os/limits.hpp"
#include "os/record.hpp"
#include "os/replace.hpp"
#include "os/shortage.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lumacut {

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

// ---- the jobs ----

// A job prints into its own buffer, so text handed straight to a Windows
// console would overtake the jobs before it: the messages stay bytes.
os::Console buffered(os::Console console)
{
	console.write_wide = nullptr;
	return console;
}

// The summary names the first few failed jobs.
constexpr std::size_t kNamedFailures = 5;

struct Tally {
	int status = kExitOk;
	std::size_t jobs = 0, failed = 0;
	std::size_t first_failed[kNamedFailures] = {};
};

// A job read and not yet printed, or printed and still to do: its bytes in
// the list's form, and its keys, so later jobs sharing a file with it stay
// to do too.
struct Entry {
	std::size_t number = 0;
	std::string raw;
	JobKeys keys;
};

// What --remaining needs, shared by the reading and printing threads and
// the thread that takes a stop signal.
struct Records {
	std::mutex mutex;
	std::deque<Entry> in_flight; // in list order
	std::vector<Entry> remaining;
	std::uint64_t read_to = 0; // list bytes taken by the jobs read
	std::string_view mark;     // the list's byte order mark, once a job was read
	std::size_t lines_read = 0;
	std::size_t operands_read = 0; // with --cut and bitmap operands
	bool list_ended = false;
};

// ---- the job log ----

// A row a job, written the moment the job has finished (one write, no
// fsync), so that whatever ends the batch, SIGKILL too, every job whose
// files changed has its row. Rows come from the thread that finished a
// job, and from the printer for a job whose report could not be written:
// one at a time.
struct JobLog {
	std::FILE *file = nullptr;
	std::mutex mutex;
	bool failed = false; // a row could not be written
	bool fresh = true;   // nothing in the file yet: the header goes first
	// The rows of jobs finished and not printed yet, by number: a job whose
	// report never reached standard output (it failed, or a stop came
	// while a reader held it back) gets a second row, as failed.
	std::unordered_map<std::size_t, std::string> unprinted;
	bool closed = false; // a stop has said what never printed
	bool cut_short = false; // the earlier run's last row has no line end
	// With --resume or --resume-failed: the earlier run's rows, the last
	// one of each job's number, and the keys of the jobs that run again,
	// which later recorded jobs sharing a file with them must follow.
	std::unordered_map<std::size_t, int> recorded;
	std::vector<JobKeys> run_again;
};

struct Batch {
	JobList list;
	const Options &options;
	Output &out;
	bool quiet;
	std::size_t next_operand = 0; // with --cut and bitmaps as operands
	bool remaining_failed = false; // the --remaining file could not be written
	// How the remaining-jobs file ends a --cut operand: a line feed, as a
	// path list has it, unless a path holds one, which would come back as
	// two paths; then every path ends in a NUL byte, as -0 reads them.
	char operand_end = '\n';
	os::Console console = buffered(os::standard_output());
	// One read buffer a worker, kept warm from job to job; none if they
	// cannot be had, and the cut then reads through the stack.
	std::unique_ptr<ReadBuffer[]> buffers;
	std::unique_ptr<Progress> progress;
	bool progress_beside_output = false; // on the terminal the output goes to
	Tally tally;
	std::unique_ptr<Records> records; // with --remaining
	JobLog *log = nullptr; // with --joblog
	// --halt: the jobs counted towards it, and the count that halts.
	std::atomic<std::size_t> halt_count{0};
	std::size_t halt_at = 0;
	std::atomic<std::size_t> halted_now{0}; // with --halt now: the job's number, once
	std::atomic<std::size_t> halted_at{0};  // the job --halt stopped the batch at
	// The job log's and the remaining-jobs file's files, which no job's
	// profile may be.
	os::FileId own_files[2] = {};
	std::size_t own_file_count = 0;
	Output &err;
	os::Handle input;
	// What a stop reports, kept whole together: the jobs counted, their
	// rows in the job log, and (with --remaining) the records. Never held
	// while a job's output is written, which may wait for its reader.
	std::timed_mutex accounts;
	std::string pattern; // --cut's template as os::argument_name gives it

	Batch(os::Handle in, const Options &o, Output &stream, Output &error)
		: list(in, o.nul_separated, o.axis != nullptr, os::kListsHaveByteOrderMarks), options(o), out(stream),
		  quiet(o.quiet), buffers(new (std::nothrow) ReadBuffer[std::max(o.threads, 1u)]), err(error), input(in)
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
};

// The four arguments of a --cut job, from its bitmap's path. A path that
// could not be an argument (a NUL in its line, or too long to keep) stays
// a usage line, as in a job list.
void cut_fields(const Batch &batch, std::string_view path, JobFields &fields)
{
	const Options &options = batch.options;
	if (fields.too_long || fields.holds_nul)
		return;
	std::string profile;
	fill_template(batch.pattern, path, profile);
	std::string text;
	fields.count = 0;
	for (std::string_view part : {path, std::string_view(profile), std::string_view(options.axis),
		     std::string_view(options.index)}) {
		fields.starts[fields.count++] = text.size();
		text.append(part).push_back('\0');
	}
	fields.text = std::move(text);
}

// A job from a Unicode list: its fields become the bytes lumacut would have
// been given for them, which it prints, and `names` keeps the text they
// stand for, which names the files.
void make_arguments(JobFields &fields)
{
	if (!fields.unicode || fields.too_long)
		return;
	std::string bytes;
	std::size_t starts[4] = {};
	const std::size_t count = std::min<std::size_t>(fields.count, 4);
	for (std::size_t i = 0; i < count; ++i) {
		starts[i] = bytes.size();
		os::argument_bytes(fields.field(i), bytes);
		bytes.push_back('\0');
	}
	fields.names = std::move(fields.text);
	std::copy(std::begin(fields.starts), std::end(fields.starts), std::begin(fields.name_starts));
	fields.text = std::move(bytes);
	std::copy(std::begin(starts), std::end(starts), std::begin(fields.starts));
}

// On Windows a job's names are built and opened from their text: a job
// of a code-page list takes the text its bytes stand for, as a Unicode
// list's job has it.
void take_text(JobFields &fields)
{
	if (!os::kArgumentsAreText || fields.unicode || fields.too_long || fields.holds_nul)
		return;
	std::string text;
	const std::size_t count = std::min<std::size_t>(fields.count, 4);
	std::size_t starts[4] = {};
	for (std::size_t i = 0; i < count; ++i) {
		starts[i] = text.size();
		os::argument_name(fields.field(i), text);
		text.push_back('\0');
	}
	fields.text = std::move(text);
	std::copy(std::begin(starts), std::end(starts), std::begin(fields.starts));
	fields.unicode = true;
}

// The next job: a line of the list, or with --cut a bitmap operand or a line
// naming one. false at the end.
bool next_job(Batch &batch, Job &job)
{
	const Options &options = batch.options;
	if (options.axis && !options.bitmaps.empty()) {
		if (batch.next_operand == options.bitmaps.size()) {
			if (batch.records) {
				std::lock_guard lock(batch.records->mutex);
				batch.records->list_ended = true;
			}
			return false;
		}
		job.number = batch.next_operand + 1;
		job.fields.count = 1;
		job.fields.too_long = job.fields.holds_nul = job.fields.unicode = false;
		job.fields.names.clear();
		std::string path;
		os::argument_name(options.bitmaps[batch.next_operand], path);
		cut_fields(batch, path, job.fields);
		job.fields.unicode = os::kArgumentsAreText;
		make_arguments(job.fields);
		++batch.next_operand;
		return true;
	}
	if (batch.list.next(job.fields, job.number) != JobList::Next::job) {
		if (batch.records) {
			std::lock_guard lock(batch.records->mutex);
			batch.records->list_ended = batch.list.ended();
		}
		return false;
	}
	take_text(job.fields);
	if (options.axis)
		cut_fields(batch, job.fields.field(0), job.fields);
	make_arguments(job.fields);
	return true;
}

// A job read, in flight until printed; its bytes in the list's form.
bool record_read(Batch &batch, const Job &job)
{
	Records &records = *batch.records;
	try {
		Entry entry{job.number, job.fields.raw, job.keys};
		const bool operand = batch.options.axis && !batch.options.bitmaps.empty();
		if (operand)
			entry.raw.assign(job.fields.names.empty() ? job.fields.field(0) : job.fields.name(0))
				.push_back(batch.operand_end);
		std::lock_guard lock(records.mutex);
		records.in_flight.push_back(std::move(entry));
		if (operand)
			records.operands_read = job.number;
		records.read_to = batch.list.consumed();
		records.mark = batch.list.mark();
		records.lines_read = batch.list.lines();
	} catch (const std::bad_alloc &) {
		return false;
	}
	return true;
}

// A job printed: it stays to do if it failed or shares a file with an
// earlier job that stays (so a re-run keeps the later job's profile), and
// so do the jobs before it that never ran.
void record_printed(Records &records, const Job &job)
{
	std::lock_guard lock(records.mutex);
	while (!records.in_flight.empty() && records.in_flight.front().number != job.number) {
		records.remaining.push_back(std::move(records.in_flight.front()));
		records.in_flight.pop_front();
	}
	if (records.in_flight.empty())
		return;
	const bool stays = job.status != kExitOk || std::any_of(records.remaining.begin(), records.remaining.end(),
		[&](const Entry &earlier) { return must_follow(job.keys, earlier.keys); });
	if (stays) {
		records.in_flight.front().keys = job.keys; // known once it was keyed
		records.remaining.push_back(std::move(records.in_flight.front()));
	}
	records.in_flight.pop_front();
}

// A Unicode job's fields beside the names they stand for.
struct FieldNames {
	const char *fields[4] = {};
	const char *names[4] = {};
	std::size_t count = 0;

	explicit FieldNames(const JobFields &job)
	{
		if (job.names.empty())
			return;
		count = std::min<std::size_t>(job.count, 4);
		for (std::size_t i = 0; i < count; ++i) {
			fields[i] = job.field(i);
			names[i] = job.name(i);
		}
	}
	std::span<const char *const> arguments() const { return {fields, count}; }
	std::span<const char *const> texts() const { return {names, count}; }
};

void key_job(void *, Job &job)
{
	const FieldNames names(job.fields);
	const os::ArgumentNames held(names.arguments(), names.texts());
	job.keys = keys_of(job.fields);
}

// With --resume, a job the job log records is not run again; with
// --resume-failed, but for one that failed, and one that shares a file
// with an earlier job that runs again (so its profile still stays, as in
// one run). What a job left out failed with still counts in the status.
bool resumed_past(Batch &batch, Job &job)
{
	const Options &options = batch.options;
	JobLog &log = *batch.log;
	if (!options.resume && !options.resume_failed)
		return false;
	const auto row = log.recorded.find(job.number);
	const bool recorded = row != log.recorded.end();
	bool again = !recorded || (options.resume_failed && row->second != kExitOk);
	if (options.resume_failed && (again || !log.run_again.empty())) {
		key_job(nullptr, job);
		again = again || std::any_of(log.run_again.begin(), log.run_again.end(),
			[&](const JobKeys &earlier) { return must_follow(job.keys, earlier); });
		if (again)
			log.run_again.push_back(job.keys);
	}
	if (again)
		return false;
	std::lock_guard lock(batch.accounts);
	batch.tally.status = std::max(batch.tally.status, row->second);
	return true;
}

SchedulerHooks::Read read_job(void *context, std::unique_ptr<Job> &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	try {
		if (!job)
			job = std::make_unique<Job>();
		do {
			if (!next_job(batch, *job))
				return SchedulerHooks::Read::end;
		} while (batch.log && resumed_past(batch, *job));
	} catch (const std::bad_alloc &) {
		// The list keeps the job for the next call.
		job.reset();
		return SchedulerHooks::Read::no_memory;
	}
	if (batch.records && !record_read(batch, *job))
		return SchedulerHooks::Read::no_memory;
	return SchedulerHooks::Read::job;
}

// A --cut job from an operand is always at hand.
bool job_at_hand(void *context)
{
	const Batch &batch = *static_cast<Batch *>(context);
	return (batch.options.axis && !batch.options.bitmaps.empty()) || batch.list.job_at_hand();
}

// The job as a lumacut command: lumacut and the fields it was given, as
// the list names them for a record, or in the bytes lumacut prints for the
// console.
std::span<const char *const> command_of(const Job &job, const char *(&command)[5], bool printed = false)
{
	const JobFields &fields = job.fields;
	command[0] = "lumacut";
	std::size_t n = 1;
	if (!fields.too_long)
		for (std::size_t i = 0; i < std::min<std::size_t>(fields.count, 4); ++i)
			command[n++] = fields.names.empty() || printed ? fields.field(i) : fields.name(i);
	return {command, n};
}

// The command as one line a POSIX shell reads back.
void command_line(const Job &job, std::string &out)
{
	const char *command[5];
	bool first = true;
	for (const char *arg : command_of(job, command, true)) {
		if (!first)
			out.push_back(' ');
		first = false;
		shell_quote(arg, out);
	}
}

// Writes a row as it stands; false where it could not be.
void put_row(JobLog &log, std::string_view row)
{
	if (std::fwrite(row.data(), 1, row.size(), log.file) != row.size() || std::fflush(log.file) != 0)
		log.failed = true;
}

// A status for write_row_again that keeps the row's own.
constexpr int kSameStatus = -1;

// The row again with another status and signal (the seventh and eighth
// fields).
void write_row_again(JobLog &log, std::string_view row, int status, int signal)
{
	std::size_t tab = 0; // the one before the status
	for (int field = 0; field < 6; ++field)
		if ((tab = row.find('\t', field == 0 ? 0 : tab + 1)) == std::string_view::npos)
			return;
	const std::size_t between = row.find('\t', tab + 1);
	const std::size_t end = between == std::string_view::npos ? between : row.find('\t', between + 1);
	if (end == std::string_view::npos)
		return;
	std::string again(row.substr(0, tab + 1));
	if (status == kSameStatus)
		again.append(row.substr(tab + 1, between - tab - 1));
	else
		again.append(std::to_string(status));
	again.append(1, '\t').append(std::to_string(signal)).append(row.substr(end));
	put_row(log, again);
}

// The signal a row gives a job that finished but never printed because
// the batch stopped: a resume runs it again, as one that never finished.
constexpr int kStoppedSignal = 15;

// A finished job's row, kept until its report has printed.
void write_row(JobLog &log, const Job &job)
{
	const char *command[5];
	std::lock_guard hold(log.mutex);
	try {
		std::string row;
		format_row({.seq = job.number, .start_ns = job.start_ns, .runtime_ns = job.run_ns, .received = job.received,
				   .exit_status = job.status, .command = command_of(job, command)},
			row);
		// Once a stop has said what never printed, a job finishing counts
		// as never finished too: its row says so at once.
		if (log.closed) {
			write_row_again(log, row, job.status, kStoppedSignal);
			return;
		}
		put_row(log, row);
		log.unprinted[job.number] = std::move(row);
	} catch (const std::bad_alloc &) {
		log.failed = true;
	}
}

// A job's report has printed, or standard output refused it: its row
// stands, or gets a second one saying it failed, as its lumacut would have.
void row_printed(JobLog &log, const Job &job, bool reached)
{
	std::lock_guard hold(log.mutex);
	const auto kept = log.unprinted.find(job.number);
	if (kept == log.unprinted.end())
		return;
	if (!reached)
		write_row_again(log, kept->second, std::max(job.status, kExitFailure), 0);
	log.unprinted.erase(kept);
}

// At a stop: the jobs whose reports have not printed count as never
// finished, and so does any job that finishes from now on.
void rows_never_printed(JobLog &log)
{
	// A stop waits a second at most for a row being written.
	std::unique_lock hold(log.mutex, std::try_to_lock);
	for (int tries = 0; !hold.owns_lock() && tries < 1000; ++tries) {
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
		hold.try_lock();
	}
	if (!hold.owns_lock())
		return;
	for (const auto &[number, row] : log.unprinted)
		write_row_again(log, row, kSameStatus, kStoppedSignal);
	log.unprinted.clear();
	log.closed = true;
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
	const FieldNames names(job.fields);
	const os::ArgumentNames held(names.arguments(), names.texts());
	if (!held.held())
		return RunEnd::short_of_memory;
	if (batch.options.dry_run) {
		std::string line;
		command_line(job, line);
		line.push_back('\n');
		job.output.write(line);
		job.status = kExitOk;
		return RunEnd::finished;
	}
	os::take_shortage();
	profile_memory_ran_out();
	const std::uint64_t start = batch.log ? os::monotonic_ns() : 0;
	if (batch.log)
		job.start_ns = os::wall_clock_ns();
	job.status = run({argv, argc}, job.output, batch.console, input, {batch.own_files, batch.own_file_count});
	if (batch.log)
		job.run_ns = os::monotonic_ns() - start;
	job.received = job.output.text().size();
	// Both asked before anything returns, so both are clear for the next job.
	const os::Shortage met = os::take_shortage();
	const bool memory = profile_memory_ran_out();
	// An input that can be read only once cannot give its bytes to a second
	// run: what the job met is its result. Such a job ran alone (its input
	// keys it as a barrier), so no other job's descriptors or memory were
	// what it lacked.
	if (!met.read_once) {
		if (job.output.error() == ENOMEM)
			return RunEnd::short_of_memory;
		if (met.refused || memory)
			return RunEnd::refused;
	}
	// Under -q a job that succeeded prints nothing, so its text need not
	// wait for its turn: the jobs in flight then hold their fields alone.
	if (batch.quiet && job.status == kExitOk)
		job.output.release();
	return RunEnd::finished;
}

// Each line after the job's number and a TAB, so that cut -f1 tells the
// jobs apart; the last line ends in a line end even where the job's did not.
void print_tagged(Output &out, std::size_t number, std::string_view text)
{
	char tag[32];
	const int n = std::snprintf(tag, sizeof tag, "%zu\t", number);
	while (!text.empty()) {
		const std::size_t end = text.find('\n');
		const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
		out.write({tag, static_cast<std::size_t>(n)});
		out.write(line);
		if (end == std::string_view::npos)
			out.write("\n");
		text.remove_prefix(line.size());
	}
}

void print_job(void *context, Job &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	Tally &tally = batch.tally;
	if (!batch.quiet || job.status != kExitOk) {
		// On one terminal with the output, the line makes way for it, and
		// comes back once it has ended in a line end.
		if (batch.progress_beside_output)
			batch.progress->hold();
		if (batch.options.tag)
			print_tagged(batch.out, job.number, job.output.text());
		else
			batch.out.write(job.output.text());
		if (batch.progress_beside_output && (batch.options.tag || job.output.text().ends_with('\n')))
			batch.progress->release();
	}
	// A job whose report standard output did not take failed, as its
	// lumacut would have; where jobs are recorded, that is known job by
	// job, and its row says so after the one it had.
	const bool reached = !(batch.log || batch.records) || batch.out.flush();
	if (!reached)
		job.status = std::max(job.status, kExitFailure);
	// Counted and its row settled together: a stop sees both or neither.
	std::lock_guard lock(batch.accounts);
	if (batch.log)
		row_printed(*batch.log, job, reached);
	if (batch.records)
		record_printed(*batch.records, job);
	++tally.jobs;
	tally.status = std::max(tally.status, job.status);
	if (job.status != kExitOk && tally.failed++ < kNamedFailures)
		tally.first_failed[tally.failed - 1] = job.number;
}

// The job log's row, the moment a job has finished.
void job_finished(void *context, Job &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	if (batch.log)
		write_row(*batch.log, job);
}

// --halt now ends the batch as a stop signal would, once the job that
// halts it is done: it prints with the others at the stop.
void job_halted(void *context, Job &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	if (batch.halted_now.load(std::memory_order_relaxed) == job.number && !os::end_as_stopped())
		batch.halted_now.store(0, std::memory_order_relaxed);
}

// --halt: counts the jobs of its kind as they finish; the one that reaches
// the count halts the batch.
bool job_halts(void *context, const Job &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	const Options::Halt &halt = batch.options.halt;
	using Count = Options::Halt::Count;
	const bool counts = halt.count == Count::done || (halt.count == Count::fail) == (job.status != kExitOk);
	if (halt.when == Options::Halt::When::never || !counts ||
		batch.halt_count.fetch_add(1, std::memory_order_relaxed) + 1 != batch.halt_at)
		return false;
	if (halt.when == Options::Halt::When::now)
		batch.halted_now.store(job.number, std::memory_order_relaxed);
	batch.halted_at.store(job.number, std::memory_order_relaxed);
	return true;
}

// Under -q a job that succeeded shows nothing; where no job log or
// remaining-jobs file records jobs in order, it only counts, so it need not
// wait in memory for the jobs before it.
bool print_ahead(void *context, Job &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	if (!batch.quiet || job.status != kExitOk || batch.records || batch.log)
		return false;
	std::lock_guard lock(batch.accounts);
	++batch.tally.jobs;
	return true;
}

void idle(void *context)
{
	Batch &batch = *static_cast<Batch *>(context);
	batch.out.flush();
	if (!batch.progress)
		return;
	std::size_t done = 0, failed = 0;
	{
		std::lock_guard lock(batch.accounts);
		done = batch.tally.jobs;
		failed = batch.tally.failed;
	}
	batch.progress->update(done, failed);
}

// ---- the progress line's total ----

// The lines of a list file (its jobs with -0), through positioned reads
// that cost its reader nothing of its place (on POSIX not even a
// descriptor); nothing where it cannot be read.
std::optional<std::uint64_t> count_list(os::Handle file, bool nul_separated)
{
	static constexpr std::size_t kChunk = std::size_t{1} << 16;
	std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunk]);
	if (!chunk)
		return std::nullopt;
	const os::Handle list = os::positioned_reader(file);
	if (list == os::kNoHandle)
		return std::nullopt;
	LineEnds ends(nul_separated, os::kListsHaveByteOrderMarks);
	std::uint64_t at = 0;
	for (std::size_t got; (got = os::read_at(list, chunk.get(), kChunk, at)) > 0; at += got)
		ends.count({chunk.get(), got});
	os::close_positioned_reader(list, file);
	const std::uint64_t lines = ends.lines();
	return nul_separated ? (lines + 3) / 4 : lines;
}

// Counts the jobs of a list file beside the reader, for the progress
// line's total.
void count_jobs(os::Handle file, bool nul_separated, Progress &progress)
{
	const std::optional<std::uint64_t> jobs = count_list(file, nul_separated);
	if (jobs && *jobs > 0)
		progress.set_total(*jobs);
}

// The count of jobs of its kind that halts the batch, from --halt; for a
// share of all jobs, their number must be known before any runs. Null,
// said on `err`, where it is not.
std::optional<std::size_t> halt_count(const Options &options, os::Handle input, Output &err)
{
	const Options::Halt &halt = options.halt;
	if (halt.when == Options::Halt::When::never)
		return SIZE_MAX;
	if (!halt.percent)
		return halt.n;
	std::optional<std::uint64_t> total;
	if (options.axis && !options.bitmaps.empty())
		total = options.bitmaps.size();
	else if (options.list && os::regular_file_size(input))
		total = count_list(input, options.nul_separated);
	if (!total) {
		err.write("lumacut-batch: --halt with a share of the jobs (N%) wants their number known: "
			  "a job list file, or --cut with bitmap operands\n");
		return std::nullopt;
	}
	return static_cast<std::size_t>(std::max<std::uint64_t>(1, (*total * halt.n + 99) / 100));
}

// ---- the end ----

// What a job's number counts: lines of a list, jobs of a NUL-separated
// one, or bitmap operands.
const char *number_unit(const Options &options)
{
	if (options.axis && !options.bitmaps.empty())
		return "bitmap";
	return options.nul_separated ? "job" : "line";
}

// "line 4", "lines 2 and 4", "lines 1, 2, 3, 4, 5 and 7 more".
void print_failed_numbers(Output &err, const Tally &tally, const char *unit)
{
	const std::size_t named = std::min(tally.failed, kNamedFailures);
	err.print("%s%s %zu", unit, tally.failed == 1 ? "" : "s", tally.first_failed[0]);
	for (std::size_t i = 1; i < named; ++i)
		err.print(i + 1 == named && tally.failed == named ? " and %zu" : ", %zu", tally.first_failed[i]);
	if (tally.failed > named)
		err.print(" and %zu more", tally.failed - named);
}

// `halted_at`: the job --halt stopped the batch at, 0 for none.
void print_summary(Output &err, const Tally &tally, const Options &options, std::size_t left_over, std::size_t halted_at)
{
	const Options::Halt &halt = options.halt;
	const bool first_failure = halt.count == Options::Halt::Count::fail && halt.n == 1 && !halt.percent;
	if (tally.failed == 0) {
		if (halted_at != 0)
			err.print("lumacut-batch: no job started after %s %zu (--halt)\n", number_unit(options), halted_at);
		return;
	}
	err.print("lumacut-batch: %zu of %zu jobs failed: ", tally.failed, tally.jobs);
	print_failed_numbers(err, tally, number_unit(options));
	if (halted_at != 0 && first_failure)
		err.write("; no job started after the first failure (--halt)");
	else if (halted_at != 0)
		err.print("; no job started after %s %zu (--halt)", number_unit(options), halted_at);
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

// ---- the jobs still to do ----

struct RemainingBytes {
	char operand_end;
	const Records &records;
	os::Handle list;
	bool rest; // the list's bytes after the last job read, from a file
	std::string_view mark; // the list's byte order mark, before any entry
	std::span<const std::string> operands; // bitmap operands never read, as text
	bool lines = true; // TAB lines, whose blank ones are no entries
};

// How many bytes of blank lines (empty, or only a CR) start `bytes`.
std::size_t blank_lines(const std::uint8_t *bytes, std::size_t n)
{
	std::size_t skip = 0;
	for (std::size_t i = 0; i < n; ++i) {
		if (bytes[i] == '\n')
			skip = i + 1;
		else if (bytes[i] != '\r')
			break;
	}
	return skip;
}

template <typename Entries>
int put_entries(os::Handle h, const Entries &entries)
{
	for (const Entry &entry : entries)
		if (const int e = os::write_all(h, entry.raw.data(), entry.raw.size()))
			return e;
	return 0;
}

int put_remaining(void *context, os::Handle h)
{
	const RemainingBytes &bytes = *static_cast<const RemainingBytes *>(context);
	if (const int e = os::write_all(h, bytes.mark.data(), bytes.mark.size()))
		return e;
	if (const int e = put_entries(h, bytes.records.remaining))
		return e;
	if (const int e = put_entries(h, bytes.records.in_flight))
		return e;
	for (const std::string_view line : bytes.operands) {
		if (int e = os::write_all(h, line.data(), line.size()); e != 0 || (e = os::write_all(h, &bytes.operand_end, 1)) != 0)
			return e;
	}
	if (!bytes.rest)
		return 0;
	static constexpr std::size_t kChunk = std::size_t{1} << 16;
	std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunk]);
	if (!chunk)
		return ENOMEM;
	const os::Handle list = os::positioned_reader(bytes.list);
	if (list == os::kNoHandle)
		return EBADF;
	int e = 0;
	std::uint64_t at = bytes.records.read_to;
	// Blank lines the reader had not reached yet are left out, as those it
	// had: they are no entries.
	bool start = bytes.lines;
	for (std::size_t got; e == 0 && (got = os::read_at(list, chunk.get(), kChunk, at)) > 0; at += got) {
		const std::size_t skip = start ? blank_lines(chunk.get(), got) : 0;
		start = start && skip == got;
		e = os::write_all(h, chunk.get() + skip, got - skip);
	}
	os::close_positioned_reader(list, bytes.list);
	return e;
}

// Writes the --remaining file: the entries that failed or share a file
// with one, those never finished, and the rest of a list file not read to
// its end; then one line says where they are. Call with the records' lock.
void write_remaining(Batch &batch)
{
	const Records &records = *batch.records;
	const bool operands = batch.options.axis && !batch.options.bitmaps.empty();
	const bool rest = !operands && !records.list_ended && batch.options.list && os::regular_file_size(batch.input);
	// A list read from standard input and not to its end cannot give its
	// rest: where it is the remaining-jobs file too, it is left as it is.
	if (!operands && !rest && !records.list_ended && os::handle_identity(batch.input) &&
		os::handle_identity(batch.input) == os::file_identity(batch.options.remaining)) {
		batch.err.print("lumacut-batch: the job list was read up to line %zu; [%s] is left as it was\n",
			records.lines_read, batch.options.remaining);
		return;
	}
	// A list's byte order mark heads the file whenever anything follows it;
	// before any job was read, the rest of the list holds it.
	RemainingBytes bytes{batch.operand_end, records, batch.input, rest, {}, {}, !batch.options.nul_separated};
	// Operands are written as their text, behind its mark, so a list read
	// back names the same files.
	std::vector<std::string> unread;
	if (operands && !records.list_ended) {
		try {
			for (const char *bitmap : std::span(batch.options.bitmaps).subspan(records.operands_read))
				os::argument_name(bitmap, unread.emplace_back());
		} catch (const std::bad_alloc &) {
			char text[256];
			batch.err.print("lumacut-batch: cannot write the jobs still to do [%s]: %s\n", batch.options.remaining,
				os::error_text(ENOMEM, text, sizeof text));
			batch.remaining_failed = true;
			return;
		}
		bytes.operands = unread;
	}
	os::WriteRequest request;
	request.path = batch.options.remaining;
	request.writer = put_remaining;
	request.context = &bytes;
	for (const Entry &entry : records.remaining)
		request.size += entry.raw.size();
	for (const Entry &entry : records.in_flight)
		request.size += entry.raw.size();
	for (const std::string &bitmap : bytes.operands)
		request.size += bitmap.size() + 1;
	if (rest)
		request.size += static_cast<std::size_t>(*os::regular_file_size(batch.input) - std::min(
			*os::regular_file_size(batch.input), records.read_to));
	if (request.size > 0) {
		bytes.mark = operands ? os::kTextMark : records.mark;
		request.size += bytes.mark.size();
	}
	os::WriteFailure failure;
	if (os::write_file(request, failure) != os::Written::file) {
		char text[256];
		batch.err.print("lumacut-batch: cannot write the jobs still to do [%s]: %s\n", batch.options.remaining,
			os::error_text(failure.err, text, sizeof text));
		batch.remaining_failed = true;
		return;
	}
	if (records.remaining.empty() && records.in_flight.empty() && !rest && records.list_ended)
		return;
	batch.err.print("lumacut-batch: the jobs still to do are in [%s]", batch.options.remaining);
	if (!rest && !records.list_ended && !operands)
		batch.err.print("; the job list was read up to line %zu", records.lines_read);
	if (operands && batch.operand_end == '\0')
		batch.err.write(", NUL-terminated: cut them with -0");
	batch.err.write("\n");
}

// At a stop, the jobs that have finished print, on a thread of their own
// that the stop waits for a while: a reader of standard output that has
// stopped reading must not keep the batch from ending. Those it could not
// print count as never printed.
void print_what_finished(Batch &batch)
{
	struct Printing {
		std::mutex mutex;
		std::condition_variable over;
		bool done = false;
	};
	try {
		auto printing = std::make_shared<Printing>();
		std::thread([printing, &batch] {
			if (print_finished_at_stop())
				batch.out.flush();
			const std::lock_guard hold(printing->mutex);
			printing->done = true;
			printing->over.notify_all();
		}).detach();
		std::unique_lock hold(printing->mutex);
		printing->over.wait_for(hold, std::chrono::seconds(2), [&] { return printing->done; });
	} catch (...) {
		// No thread to print on: what finished counts as never printed.
	}
}

// On the thread that takes a stop signal: every job that finished prints
// first, then how far the batch got, and the jobs still to do. The
// progress line goes first. A reader of standard output that went away
// ends the batch silently, as it ends lumacut.
void last_words(void *context, bool reader_gone)
{
	Batch &batch = *static_cast<Batch *>(context);
	if (batch.progress)
		batch.progress->erase();
	// With the reader gone there is nowhere to print to.
	if (!reader_gone)
		print_what_finished(batch);
	// The accounts are held for a moment at a time; the stop does not wait
	// long for them, and keeps them: no job counts as printed from now on.
	std::unique_lock accounts(batch.accounts, std::chrono::seconds(1));
	if (accounts.owns_lock())
		accounts.release();
	if (batch.log)
		rows_never_printed(*batch.log);
	const std::size_t finished = batch.tally.jobs;
	const std::size_t halted = batch.halted_now.load(std::memory_order_relaxed);
	if (halted != 0)
		batch.err.print("lumacut-batch: halted at %s %zu (--halt now) after %zu job%s finished\n",
			number_unit(batch.options), halted, finished, finished == 1 ? "" : "s");
	else if (!reader_gone)
		batch.err.print("lumacut-batch: stopped by a signal after %zu job%s finished\n", finished,
			finished == 1 ? "" : "s");
	if (batch.records) {
		std::lock_guard lock(batch.records->mutex);
		write_remaining(batch);
	}
	batch.err.flush();
}

void say_log_failed(Output &err, const char *path, int e)
{
	char text[256];
	err.print("lumacut-batch: cannot write job log [%s]: %s\n", path, os::error_text(e, text, sizeof text));
}

// The --cut bitmap operand that is the file `id`, or null.
const char *operand_that_is(const Options &options, const os::FileId &id)
{
	for (const char *bitmap : options.bitmaps)
		if (os::file_identity(bitmap) == id)
			return bitmap;
	return nullptr;
}

// Whether the job log is a file the batch reads, or the remaining-jobs
// file that will take its place at the end; says which. Lines the list
// holds are jobs, compared as they run. The remaining-jobs file is looked
// at once the log is open: a log of the same name has just made it.
bool log_is_read(const Options &options, os::Handle list, const os::FileId &log, Output &err)
{
	const bool operands = options.axis && !options.bitmaps.empty();
	if (!operands && os::handle_identity(list) == log) {
		err.print("lumacut-batch: job log [%s] is the job list: not written\n", options.joblog);
		return true;
	}
	if (const char *bitmap = operand_that_is(options, log)) {
		err.print("lumacut-batch: job log [%s] is the bitmap operand [%s]: not written\n", options.joblog, bitmap);
		return true;
	}
	if (options.remaining && os::record_identity(options.remaining) == log) {
		err.print("lumacut-batch: job log [%s] is the --remaining file: not written\n", options.joblog);
		return true;
	}
	return false;
}

// An earlier run's rows, for --resume and --resume-failed: the last row
// of each job wins (a job whose report was lost has a second one). A log
// that does not exist yet records nothing.
bool read_recorded(const char *path, JobLog &log, Output &err)
{
	int e = 0;
	const os::Handle h = os::open_input(path, e);
	if (h == os::kNoHandle)
		return e == ENOENT || (say_log_failed(err, path, e), false);
	std::string text;
	std::uint8_t chunk[1 << 16];
	for (std::size_t got; (got = os::read_input(h, chunk, sizeof chunk)) > 0;)
		text.append(reinterpret_cast<const char *>(chunk), got);
	os::close_input(h);
	// A row with a signal is a job the batch stopped before its report:
	// it never finished.
	for (const Recorded &row : read_log(text))
		if (row.signal != 0)
			log.recorded.erase(row.seq);
		else
			log.recorded[row.seq] = row.exit_status;
	log.fresh = text.empty();
	// A last row cut short (a power loss) ends here, so the next one is a
	// row of its own.
	log.cut_short = !text.empty() && !text.ends_with('\n');
	return true;
}

// The job log, opened as a plain write opens it before any job runs, and
// emptied only once it is known to be no file the batch reads: a log named
// like the list never costs the list. A resume writes on after the rows it
// has. Written in place, row by row. Null with what failed said.
std::FILE *open_log(const Options &options, os::Handle list, JobLog &log, std::optional<os::FileId> &identity,
	Output &err)
{
	const bool resume = options.resume || options.resume_failed;
	if (resume && !read_recorded(options.joblog, log, err))
		return nullptr;
	int e = 0;
	const os::Handle h = os::open_record(options.joblog, e);
	if (h == os::kNoHandle) {
		say_log_failed(err, options.joblog, e);
		return nullptr;
	}
	identity = os::record_identity(h);
	if (identity && log_is_read(options, list, *identity, err)) {
		os::close_record(h);
		return nullptr;
	}
	if (!resume && (e = os::empty_record(h)) != 0) {
		say_log_failed(err, options.joblog, e);
		os::close_record(h);
		return nullptr;
	}
	std::FILE *file = os::record_stream(h);
	if (!file)
		say_log_failed(err, options.joblog, errno != 0 ? errno : ENOMEM);
	else if (resume && (std::fseek(file, 0, SEEK_END) != 0 || (log.cut_short && std::fputc('\n', file) == EOF))) {
		say_log_failed(err, options.joblog, errno != 0 ? errno : EIO);
		std::fclose(file);
		return nullptr;
	}
	return file;
}

// Whether the remaining-jobs file (`remaining`, where it exists), written
// at the end, is a bitmap the batch cuts; says which. (It may be the job
// list, which it then stands for.)
bool remaining_is_read(const Options &options, const std::optional<os::FileId> &remaining, Output &err)
{
	const char *bitmap = remaining ? operand_that_is(options, *remaining) : nullptr;
	if (bitmap)
		err.print("lumacut-batch: --remaining [%s] is the bitmap operand [%s]: not written\n", options.remaining,
			bitmap);
	return bitmap != nullptr;
}

int run_list(os::Handle input, const Options &options, Output &out, Output &err)
{
	const std::optional<os::FileId> remaining = options.remaining ? os::record_identity(options.remaining) : std::nullopt;
	if (remaining_is_read(options, remaining, err))
		return kExitUsage;
	// Out of memory with the list still open, a reader may still use the
	// batch: it then lives as long as the process.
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
	os::on_stop(last_words, batch);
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
	// The remaining-jobs file compares the keys of every job, however they run.
	SchedulerHooks hooks{batch, read_job, job_at_hand, key_job, run_job, print_job, idle, batch->progress ? 100u : 0u,
		false, batch->records != nullptr};
	hooks.print_ahead = print_ahead;
	hooks.finished = job_finished;
	hooks.halts = job_halts;
	hooks.halted = job_halted;
	// Under -q a job in flight holds no output, and jobs that succeed print
	// ahead, so twice as many fit the same memory.
	hooks.window_per_worker = options.quiet ? 64 : 32;
	const SchedulerResult result = run_jobs(hooks, options.threads);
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
	if (batch->records && batch->list.not_a_list() == NotAList::no && batch->list.error() == 0) {
		std::lock_guard lock(batch->records->mutex);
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
