// lumacut-batch. The main thread reads jobs as they are needed, works out
// which earlier jobs each must wait for, and writes the console output in
// job order; worker threads run the jobs through the same run() as lumacut,
// each into a buffer of its own. A bounded window of jobs is in flight, so a
// list of any length runs in constant memory.
#include "app/batch.hpp"
#include "app/run.hpp"
#include "os/console.hpp"
#include "os/cpus.hpp"
#include "os/error.hpp"
#include "os/names.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace lumacut {

namespace {

constexpr unsigned kMaxThreads = 1024;

struct Options {
	unsigned threads;
	bool nul_separated = false;
	const char *list = nullptr; // null: standard input
};

// A whole number from 1 to kMaxThreads, digits only.
std::optional<unsigned> parse_count(std::string_view text)
{
	if (text.empty() || text.size() > 4)
		return std::nullopt;
	unsigned n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		n = n * 10 + static_cast<unsigned>(c - '0');
	}
	if (n == 0 || n > kMaxThreads)
		return std::nullopt;
	return n;
}

std::optional<Options> parse_options(std::span<const char *const> args)
{
	Options options{os::usable_cpus()};
	bool have_list = false;
	for (std::size_t i = 1; i < args.size(); ++i) {
		std::string_view a = args[i];
		if (a == "-0") {
			options.nul_separated = true;
		} else if (a == "-j" || (a.starts_with("-j") && a.size() > 2)) {
			std::optional<unsigned> n;
			if (a.size() > 2)
				n = parse_count(a.substr(2));
			else if (i + 1 < args.size())
				n = parse_count(args[++i]);
			if (!n)
				return std::nullopt;
			options.threads = *n;
		} else if (!have_list && (a == "-" || !a.starts_with("-"))) {
			options.list = a == "-" ? nullptr : args[i];
			have_list = true;
		} else {
			return std::nullopt;
		}
	}
	return options;
}

// ---- the job list ----

class JobReader {
public:
	JobReader(std::FILE *in, bool nul_separated) : in_(in), nul_(nul_separated) {}

	// The next job's fields and its number (its line, or its place in a
	// NUL-separated list); false at the end of the list.
	bool next(std::vector<std::string> &fields, std::size_t &number)
	{
		fields.clear();
		if (nul_) {
			for (int i = 0; i < 4; ++i) {
				std::string field;
				if (!until('\0', field))
					break;
				fields.push_back(std::move(field));
			}
		} else {
			std::string line;
			if (until('\n', line))
				split(line, fields);
		}
		if (fields.empty())
			return false;
		number = ++count_;
		return true;
	}

	bool failed() const { return failed_; }

private:
	int get()
	{
		if (pos_ == len_) {
			len_ = std::fread(buf_, 1, sizeof buf_, in_);
			pos_ = 0;
			if (len_ == 0) {
				failed_ = failed_ || std::ferror(in_);
				return EOF;
			}
		}
		return static_cast<unsigned char>(buf_[pos_++]);
	}

	// Appends the bytes up to `delim` (dropped); false when the list ended
	// before a byte or a delimiter.
	bool until(char delim, std::string &out)
	{
		for (bool any = false;; any = true) {
			int c = get();
			if (c == EOF)
				return any;
			if (c == static_cast<unsigned char>(delim))
				return true;
			out.push_back(static_cast<char>(c));
		}
	}

	static void split(const std::string &line, std::vector<std::string> &fields)
	{
		for (std::size_t from = 0;;) {
			std::size_t tab = line.find('\t', from);
			fields.push_back(line.substr(from, tab - from));
			if (tab == std::string::npos)
				return;
			from = tab + 1;
		}
	}

	std::FILE *in_;
	bool nul_;
	char buf_[1 << 16];
	std::size_t pos_ = 0, len_ = 0, count_ = 0;
	bool failed_ = false;
};

// ---- which jobs share a file ----

// The keys of a path the job uses: its file and its name, as the system
// edge finds them. A path that cannot be keyed makes the job a barrier.
void add_keys(const std::string &path, std::vector<std::uint64_t> &keys, bool &barrier)
{
	os::NameKeys k = os::name_keys(path.c_str());
	if (k.ignored)
		return;
	barrier = barrier || k.barrier;
	for (std::uint64_t key : {k.name, k.identity})
		if (key != 0)
			keys.push_back(key);
}

bool share(const std::vector<std::uint64_t> &a, const std::vector<std::uint64_t> &b)
{
	for (std::uint64_t x : a)
		if (std::find(b.begin(), b.end(), x) != b.end())
			return true;
	return false;
}

struct Job {
	std::uint64_t seq = 0;
	std::size_t number = 0;
	std::vector<std::string> fields;
	std::vector<std::uint64_t> reads, writes; // keys of the input and the profile
	bool barrier = false;                     // orders against every other job
	std::vector<std::uint64_t> after;         // earlier jobs this one waits for
	enum State { waiting, running, done } state = waiting;
	int status = 0;
	Output output; // the job's console bytes, in memory
};

void find_keys(Job &job)
{
	if (job.fields.size() != 4)
		return; // a usage line touches no file
	add_keys(job.fields[0], job.reads, job.barrier);
	add_keys(job.fields[1], job.writes, job.barrier);
}

// Whether `later` must wait for `earlier`: one writes a file the other
// reads or writes.
bool must_follow(const Job &later, const Job &earlier)
{
	return later.barrier || earlier.barrier || share(later.reads, earlier.writes) ||
		share(later.writes, earlier.writes) ||
		share(later.writes, earlier.reads);
}

void execute(Job &job, const os::Console &console, const InputOps &input)
{
	std::vector<const char *> argv = {"lumacut"};
	for (const std::string &f : job.fields)
		argv.push_back(f.c_str());
	job.status = run(argv, job.output, console, input);
	if (job.output.error() != 0)
		job.status = std::max(job.status, kExitFailure);
}

// ---- running them ----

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

class Batch {
public:
	Batch(JobReader &reader, Output &out, unsigned threads)
		: reader_(reader), out_(out), window_limit_(std::max(4u * threads, 16u)),
		  console_(buffered(os::standard_output()))
	{
	}

	Tally run_all(unsigned threads)
	{
		// With one thread the main thread runs the jobs itself; with more it
		// only reads and writes while the workers run them.
		std::vector<std::thread> workers;
		for (unsigned i = 0; threads > 1 && i < threads; ++i) {
			try {
				workers.emplace_back([this] { work(); });
			} catch (const std::system_error &) {
				break; // run with the threads there are
			}
		}
		if (workers.empty())
			run_in_order();
		else
			run_in_parallel();
		{
			std::lock_guard lock(mutex_);
			stopping_ = true;
		}
		work_ready_.notify_all();
		for (std::thread &t : workers)
			t.join();
		return tally_;
	}

private:
	std::unique_ptr<Job> read_job()
	{
		auto job = std::make_unique<Job>();
		if (!reader_.next(job->fields, job->number))
			return nullptr;
		job->seq = next_seq_++;
		find_keys(*job);
		return job;
	}

	void emit(Job &job)
	{
		out_.write(job.output.text());
		++tally_.jobs;
		tally_.status = std::max(tally_.status, job.status);
		if (job.status != kExitOk && tally_.failed++ == 0)
			tally_.first_failed = job.number;
	}

	// What a thread reads bitmaps with: the system's reads, with a buffer
	// that stays warm from job to job.
	static InputOps warm_input(ReadBuffer &buffer)
	{
		InputOps ops = kSystemInput;
		ops.buffer = &buffer;
		return ops;
	}

	void run_in_order()
	{
		ReadBuffer buffer;
		const InputOps input = warm_input(buffer);
		while (std::unique_ptr<Job> job = read_job()) {
			execute(*job, console_, input);
			emit(*job);
		}
	}

	void run_in_parallel()
	{
		for (bool more = true; more || !window_.empty();) {
			while (more && window_.size() < window_limit_) {
				std::unique_ptr<Job> job = read_job();
				if (!job) {
					more = false;
					break;
				}
				admit(std::move(job));
			}
			std::unique_ptr<Job> front;
			{
				std::unique_lock lock(mutex_);
				if (window_.empty())
					continue;
				job_done_.wait(lock, [this] { return window_.front()->state == Job::done; });
				front = std::move(window_.front());
				window_.pop_front();
			}
			emit(*front);
		}
	}

	void admit(std::unique_ptr<Job> job)
	{
		std::lock_guard lock(mutex_);
		for (const std::unique_ptr<Job> &earlier : window_)
			if (earlier->state != Job::done && must_follow(*job, *earlier))
				job->after.push_back(earlier->seq);
		const bool ready = job->after.empty();
		window_.push_back(std::move(job));
		if (ready)
			work_ready_.notify_one();
	}

	// The window holds consecutive jobs, so a job that left it is done.
	bool finished(std::uint64_t seq) const
	{
		if (window_.empty() || seq < window_.front()->seq)
			return true;
		return window_[static_cast<std::size_t>(seq - window_.front()->seq)]->state == Job::done;
	}

	bool holds_back(std::uint64_t seq) const
	{
		for (const std::unique_ptr<Job> &job : window_)
			if (job->state == Job::waiting && std::find(job->after.begin(), job->after.end(), seq) != job->after.end())
				return true;
		return false;
	}

	Job *ready_job()
	{
		for (const std::unique_ptr<Job> &job : window_)
			if (job->state == Job::waiting &&
				std::all_of(job->after.begin(), job->after.end(), [this](std::uint64_t s) { return finished(s); }))
				return job.get();
		return nullptr;
	}

	void work()
	{
		ReadBuffer buffer;
		const InputOps input = warm_input(buffer);
		std::unique_lock lock(mutex_);
		for (;;) {
			Job *job = nullptr;
			work_ready_.wait(lock, [&] { return stopping_ || (job = ready_job()) != nullptr; });
			if (!job)
				return;
			job->state = Job::running;
			lock.unlock();
			execute(*job, console_, input);
			lock.lock();
			job->state = Job::done;
			// Wake a worker only for a job this one held back, and the main
			// thread only for the output it waits for: a wake-up costs about
			// as much as a small job.
			if (holds_back(job->seq))
				work_ready_.notify_one();
			if (window_.front().get() == job)
				job_done_.notify_one();
		}
	}

	JobReader &reader_;
	Output &out_;
	const std::size_t window_limit_;
	const os::Console console_;
	std::uint64_t next_seq_ = 0;
	Tally tally_;

	std::mutex mutex_;
	std::condition_variable work_ready_, job_done_;
	std::deque<std::unique_ptr<Job>> window_;
	bool stopping_ = false;
};

void print_summary(Output &err, const Tally &tally, bool nul_separated)
{
	if (tally.failed == 0)
		return;
	err.print("lumacut-batch: %zu of %zu jobs failed, the first %s %zu\n", tally.failed, tally.jobs,
		nul_separated ? "is job" : "on line", tally.first_failed);
}

} // namespace

int run_batch(std::span<const char *const> args, std::FILE *in, Output &out, Output &err)
{
	std::optional<Options> options = parse_options(args);
	if (!options) {
		out.write(kBatchUsage);
		return kExitUsage;
	}
	std::FILE *list = in;
	if (options->list) {
		list = std::fopen(options->list, "rb");
		if (!list) {
			char text[256];
			err.print("lumacut-batch: cannot read job list [%s]: %s\n", options->list,
				os::error_text(errno, text, sizeof text));
			return kExitUsage;
		}
	}
	auto reader = std::make_unique<JobReader>(list, options->nul_separated);
	Tally tally = Batch(*reader, out, options->threads).run_all(options->threads);
	out.flush(); // the summary comes after every job's output
	print_summary(err, tally, options->nul_separated);
	int status = tally.status;
	if (reader->failed()) {
		err.print("lumacut-batch: cannot read job list [%s]\n", options->list ? options->list : "-");
		status = std::max(status, kExitUsage);
	}
	if (list != in)
		std::fclose(list);
	return status;
}

} // namespace lumacut
