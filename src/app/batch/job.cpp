// Each job runs through lumacut's own run(), into a buffer of its own, and prints in its turn.
#include "app/batch/job.hpp"
#include "app/batch/halt.hpp"
#include "app/batch/log.hpp"
#include "app/batch/state.hpp"
#include "app/batch/template.hpp"
#include "os/arguments.hpp"
#include "os/clock.hpp"
#include "os/shortage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace lumacut {

namespace {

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
				std::lock_guard lock(batch.accounts);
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
			std::lock_guard lock(batch.accounts);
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

} // namespace

void key_job(void *, Job &job)
{
	const FieldNames names(job.fields);
	const os::ArgumentNames held(names.arguments(), names.texts());
	job.keys = keys_of(job.fields);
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

std::span<const char *const> command_of(const Job &job, const char *(&command)[5], bool printed)
{
	const JobFields &fields = job.fields;
	command[0] = "lumacut";
	std::size_t n = 1;
	if (!fields.too_long)
		for (std::size_t i = 0; i < std::min<std::size_t>(fields.count, 4); ++i)
			command[n++] = fields.names.empty() || printed ? fields.field(i) : fields.name(i);
	return {command, n};
}

namespace {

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
} // namespace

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

namespace {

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
} // namespace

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
	if (!batch.log)
		return;
	const std::lock_guard lock(batch.accounts);
	write_row(*batch.log, job);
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

} // namespace lumacut
