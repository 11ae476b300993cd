// Every job gets its job log row the moment it finishes, and the --remaining file at the end holds every job not done.
#include "app/batch/record.hpp"
#include "app/batch/job.hpp"
#include "app/batch/log.hpp"
#include "app/batch/state.hpp"
#include "os/arguments.hpp"
#include "os/error.hpp"
#include "os/record.hpp"
#include "os/replace.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <span>

namespace lumacut {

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
		std::lock_guard lock(batch.accounts);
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

namespace {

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

} // namespace

// A finished job's row, kept until its report has printed.
void write_row(JobLog &log, const Job &job)
{
	const char *command[5];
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
	const auto kept = log.unprinted.find(job.number);
	if (kept == log.unprinted.end())
		return;
	if (!reached)
		write_row_again(log, kept->second, std::max(job.status, kExitFailure), 0);
	log.unprinted.erase(kept);
}

void rows_never_printed(JobLog &log)
{
	for (const auto &[number, row] : log.unprinted)
		write_row_again(log, row, kSameStatus, kStoppedSignal);
	log.unprinted.clear();
	log.closed = true;
}

namespace {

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

} // namespace

// The entries that failed or share a file with one, those never
// finished, and the rest of a list file not read to its end; then one line
// says where they are.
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

namespace {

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

} // namespace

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

} // namespace lumacut
