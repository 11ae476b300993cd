#include "app/scheduler.hpp"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace lumacut {

namespace {

bool stops(const SchedulerHooks &hooks, const Job &job)
{
	return hooks.stop_at_failure && job.status != 0;
}

// One job after another on the calling thread. Each job runs alone already,
// so a shortage has nothing to wait for: a refused descriptor is the job's
// own failure, and memory the batch cannot find ends it.
SchedulerResult run_in_turn(const SchedulerHooks &hooks)
{
	for (;;) {
		std::unique_ptr<Job> job;
		const SchedulerHooks::Read read = hooks.read(hooks.context, job);
		if (read == SchedulerHooks::Read::end)
			return {};
		if (read == SchedulerHooks::Read::no_memory)
			return {.out_of_memory = true};
		if (hooks.key)
			hooks.key(hooks.context, *job);
		RunEnd end = RunEnd::short_of_memory;
		try {
			end = hooks.run(hooks.context, *job, 0);
		} catch (...) {
		}
		if (end == RunEnd::short_of_memory)
			return {.out_of_memory = true};
		hooks.print(hooks.context, *job);
		if (stops(hooks, *job))
			return {.stopped = true};
		job.reset();
		if (hooks.idle)
			hooks.idle(hooks.context);
	}
}

class Parallel {
public:
	explicit Parallel(const SchedulerHooks &hooks) : hooks_(hooks) {}

	SchedulerResult run(unsigned workers)
	{
		std::thread reader;
		std::vector<std::thread> threads;
		try {
			threads.reserve(workers);
			for (unsigned i = 0; i < workers && room_for_jobs(); ++i)
				threads.emplace_back([this, i] { work(i); });
		} catch (...) {
			// Fewer threads than asked for: the ones there are run the jobs.
		}
		started_ = static_cast<unsigned>(threads.size());
		if (started_ == 0)
			return run_in_turn(hooks_); // none: one job after another here
		window_limit_ = std::max<std::size_t>(16 * std::size_t{started_}, 64);
		try {
			spare_.reserve(window_limit_);
		} catch (const std::bad_alloc &) {
			// Each job is then made anew.
		}
		try {
			reader = std::thread([this] { read_all(); });
		} catch (...) {
			stop(threads);
			return run_in_turn(hooks_);
		}
		print_all();
		stop(threads);
		// Out of memory, the reader may be waiting for a list that goes on:
		// it is left to the end of the process, and so is this object.
		std::unique_lock lock(mutex_);
		if (reading_done_) {
			lock.unlock();
			reader.join();
		} else {
			reader.detach();
			abandoned_ = true;
		}
		return {.out_of_memory = out_of_memory_, .workers = started_, .stopped = stopped_};
	}

	bool abandoned() const { return abandoned_; }

private:
	void stop(std::vector<std::thread> &threads)
	{
		{
			std::lock_guard lock(mutex_);
			closing_ = true;
		}
		work_ready_.notify_all();
		space_.notify_all();
		for (std::thread &t : threads)
			t.join();
	}

	// Under an address-space limit each thread's stack takes memory the
	// jobs need; no more threads start once a few jobs' worth would not
	// fit beside them.
	static bool room_for_jobs()
	{
		constexpr std::size_t kRoom = std::size_t{8} << 20;
		void *room = std::malloc(kRoom);
		std::free(room);
		return room != nullptr;
	}

	// ---- reading ----

	void read_all()
	{
		for (;;) {
			std::unique_ptr<Job> job;
			if (!wait_for_space(job))
				break;
			const SchedulerHooks::Read read = hooks_.read(hooks_.context, job);
			if (read == SchedulerHooks::Read::end)
				break;
			if (read == SchedulerHooks::Read::job && admit(job))
				continue;
			// No memory for the job or its place in the window: wait until
			// printing a job frees some, or stop if nothing is in flight.
			if (!wait_for_memory())
				break;
			if (job && !admit(job) && !wait_until_admitted(job))
				break;
		}
		std::lock_guard lock(mutex_);
		reading_done_ = true;
		job_done_.notify_one();
		work_ready_.notify_all();
	}

	// Waits for room in the window, and hands out a printed job to fill
	// anew where there is one: a job freed on another thread than the one
	// that made it goes back to a heap shared under a lock.
	bool wait_for_space(std::unique_ptr<Job> &job)
	{
		std::unique_lock lock(mutex_);
		// A full window is refilled once half of it has been printed: a small
		// job costs about as much as a wake-up, so the reader is not woken
		// for each one.
		if (window_.size() >= window_limit_) {
			reader_waits_ = true;
			space_.wait(lock, [this] { return ending() || window_.size() <= window_limit_ / 2; });
			reader_waits_ = false;
		}
		if (!spare_.empty()) {
			job = std::move(spare_.back());
			spare_.pop_back();
			job->output.clear();
			job->status = 0;
			job->run_ns = 0;
			job->state = Job::State::waiting;
			job->alone = false;
		}
		return !ending();
	}

	// Waits for a job to be printed; false (and the batch is out of memory)
	// when nothing is in flight that could free any.
	bool wait_for_memory()
	{
		std::unique_lock lock(mutex_);
		if (window_.empty()) {
			out_of_memory_ = true;
			job_done_.notify_one();
			return false;
		}
		const std::uint64_t printed = printed_;
		memory_waits_ = true;
		space_.wait(lock, [&] { return ending() || printed_ != printed || window_.empty(); });
		memory_waits_ = false;
		return !ending();
	}

	bool wait_until_admitted(std::unique_ptr<Job> &job)
	{
		while (wait_for_memory())
			if (admit(job))
				return true;
		return false;
	}

	// Puts the job in the window behind the earlier jobs it shares a file
	// with. false when its list of them cannot be held; an empty window
	// needs none, so a job always fits one.
	bool admit(std::unique_ptr<Job> &job)
	{
		std::lock_guard lock(mutex_);
		if (stopped_) {
			job.reset(); // read after the stop: it never runs
			return true;
		}
		job->seq = next_seq_;
		job->keyed = hooks_.key == nullptr;
		job->keying = job->admitted = job->after_all = false;
		try {
			window_.push_back(std::move(job));
		} catch (const std::bad_alloc &) {
			return false;
		}
		++next_seq_;
		if (hooks_.key)
			work_ready_.notify_one(); // to be keyed
		else
			admit_keyed();
		return true;
	}

	// Jobs left unrun after a stop leave the window unkeyed.
	void skip_dropped()
	{
		const std::uint64_t first = window_.empty() ? next_seq_ : window_.front()->seq;
		next_admitted_ = std::max(next_admitted_, first);
	}

	Job &at_seq(std::uint64_t seq) { return *window_[static_cast<std::size_t>(seq - window_.front()->seq)]; }

	// Behind the earlier jobs it shares a file with goes each keyed job, in
	// job order. A job whose list of them cannot be held waits for all.
	void admit_keyed()
	{
		skip_dropped();
		for (; next_admitted_ < next_seq_ && at_seq(next_admitted_).keyed; ++next_admitted_) {
			Job &job = at_seq(next_admitted_);
			try {
				job.after.clear();
				for (const std::unique_ptr<Job> &earlier : window_) {
					if (earlier->seq == job.seq)
						break;
					if (earlier->state != Job::State::done && must_follow(job.keys, earlier->keys))
						job.after.push_back(earlier->seq);
				}
			} catch (const std::bad_alloc &) {
				job.after.clear();
				job.after_all = true;
				job.keys.barrier = true; // and every later job waits for it
			}
			job.admitted = true;
			if (ready(job))
				work_ready_.notify_one();
		}
	}

	// ---- running ----

	// The window holds consecutive jobs, so a job that has left it is done.
	bool finished(std::uint64_t seq) const
	{
		if (window_.empty() || seq < window_.front()->seq)
			return true;
		return window_[static_cast<std::size_t>(seq - window_.front()->seq)]->state == Job::State::done;
	}

	bool ready(const Job &job) const
	{
		if (job.state != Job::State::waiting || !job.admitted)
			return false;
		if (job.after_all)
			return std::all_of(window_.begin(), window_.end(),
				[&](const std::unique_ptr<Job> &j) { return j->seq >= job.seq || j->state == Job::State::done; });
		return std::all_of(job.after.begin(), job.after.end(), [this](std::uint64_t s) { return finished(s); });
	}

	// A job nobody keys yet, first in job order.
	Job *job_to_key()
	{
		// Keying opens folders: a job to run alone waits for no descriptor
		// but its own.
		if (!hooks_.key || stopped_ || alone_running_ || alone_waiting_ > 0)
			return nullptr;
		skip_dropped();
		for (std::uint64_t seq = next_admitted_; seq < next_seq_; ++seq)
			if (Job &job = at_seq(seq); !job.keyed && !job.keying)
				return &job;
		return nullptr;
	}

	// A job to run alone goes before any other, once nothing else runs.
	Job *ready_job()
	{
		if (alone_running_ || stopped_)
			return nullptr;
		for (const std::unique_ptr<Job> &job : window_)
			if (job->alone && job->state == Job::State::waiting)
				return running_ == 0 && keying_ == 0 && ready(*job) ? job.get() : nullptr;
		for (const std::unique_ptr<Job> &job : window_)
			if (ready(*job))
				return job.get();
		return nullptr;
	}

	RunEnd run_one(Job &job, unsigned worker)
	{
		try {
			return hooks_.run(hooks_.context, job, worker);
		} catch (...) {
			return RunEnd::short_of_memory; // nothing may cross the thread
		}
	}

	void work(unsigned worker)
	{
		std::unique_lock lock(mutex_);
		for (;;) {
			Job *job = nullptr, *unkeyed = nullptr;
			work_ready_.wait(lock, [&] {
				return ending() || (unkeyed = job_to_key()) != nullptr || (job = ready_job()) != nullptr;
			});
			if (unkeyed) {
				unkeyed->keying = true;
				++keying_;
				lock.unlock();
				hooks_.key(hooks_.context, *unkeyed);
				lock.lock();
				unkeyed->keyed = true;
				unkeyed->keying = false;
				--keying_;
				admit_keyed();
				if (alone_waiting_ > 0 && keying_ == 0)
					work_ready_.notify_all();
				if (stopped_)
					job_done_.notify_one(); // it may leave unrun now
				continue;
			}
			if (!job)
				return;
			job->state = Job::State::running;
			alone_running_ = job->alone;
			alone_waiting_ -= job->alone ? 1 : 0;
			++running_;
			lock.unlock();
			const RunEnd end = run_one(*job, worker);
			lock.lock();
			--running_;
			settle(*job, end);
			if (!printing_ && printable())
				print_ready(lock);
		}
	}

	// What a run's end makes of the job: a first shortage runs it again,
	// alone; a second one stands.
	void settle(Job &job, RunEnd end)
	{
		alone_running_ = false;
		if (end != RunEnd::finished && !job.alone) {
			job.output.clear();
			job.state = Job::State::waiting;
			job.alone = true;
			++alone_waiting_;
			work_ready_.notify_all();
			return;
		}
		if (end == RunEnd::short_of_memory) {
			job.state = Job::State::waiting;
			out_of_memory_ = true;
			job_done_.notify_one();
			work_ready_.notify_all();
			space_.notify_all();
			return;
		}
		job.state = Job::State::done;
		if (stops(hooks_, job) && !stopped_) {
			stopped_ = true;
			space_.notify_all();
		}
		// A wake-up costs about as much as a small job: the other workers
		// hear of it only when this one held a job back or a job waits to
		// run alone. This thread prints it if it is next (work()).
		if (holds_back(job.seq))
			work_ready_.notify_all();
		if (stopped_ && running_ == 0)
			job_done_.notify_one();
	}

	bool holds_back(std::uint64_t seq) const
	{
		for (const std::unique_ptr<Job> &job : window_)
			if (job->state == Job::State::waiting &&
				(job->alone || std::find(job->after.begin(), job->after.end(), seq) != job->after.end()))
				return true;
		return false;
	}

	// ---- printing ----
	//
	// A job is printed by the thread that finished it when it is the next
	// in order, together with every finished job behind it: waking a
	// printing thread for each job would cost about as much as a small job.
	// One thread prints at a time; the calling thread prints what no worker
	// is left to, and waits for the end.

	bool printable() const { return !window_.empty() && window_.front()->state == Job::State::done; }

	// After a stop, the jobs that never ran leave unprinted.
	void drop_unrun()
	{
		while (stopped_ && !window_.empty() && window_.front()->state == Job::State::waiting && !window_.front()->keying) {
			window_.pop_front();
			++printed_;
			space_.notify_one();
		}
	}

	// Prints every job that is next in order and done, then lets the
	// output go (hooks.idle) before giving the turn up.
	void print_ready(std::unique_lock<std::mutex> &lock)
	{
		printing_ = true;
		for (;;) {
			drop_unrun();
			while (printable()) {
				std::unique_ptr<Job> front = std::move(window_.front());
				window_.pop_front();
				++printed_;
				const bool wake_reader = (reader_waits_ && window_.size() <= window_limit_ / 2) || memory_waits_;
				lock.unlock();
				if (wake_reader)
					space_.notify_one();
				hooks_.print(hooks_.context, *front);
				lock.lock();
				if (spare_.size() < spare_.capacity())
					spare_.push_back(std::move(front));
				drop_unrun();
			}
			if (hooks_.idle) {
				lock.unlock();
				hooks_.idle(hooks_.context);
				lock.lock();
			}
			drop_unrun();
			if (!printable())
				break;
		}
		printing_ = false;
		job_done_.notify_one();
	}

	bool all_printed() const
	{
		if (printing_ || printable())
			return false;
		if (window_.empty() && (reading_done_ || out_of_memory_ || stopped_))
			return true;
		return (out_of_memory_ || stopped_) && running_ == 0;
	}

	void print_all()
	{
		std::unique_lock lock(mutex_);
		for (;;) {
			if (!printing_) {
				drop_unrun();
				if (printable()) {
					print_ready(lock);
					continue;
				}
			}
			if (all_printed())
				return;
			wait_for_turn(lock);
		}
	}

	// Waits for the end; every tick_ms (if not 0) the progress line is
	// drawn, when no worker is printing.
	void wait_for_turn(std::unique_lock<std::mutex> &lock)
	{
		if (hooks_.tick_ms == 0) {
			job_done_.wait(lock);
			return;
		}
		if (job_done_.wait_for(lock, std::chrono::milliseconds(hooks_.tick_ms)) == std::cv_status::timeout &&
			!printing_) {
			printing_ = true;
			lock.unlock();
			hooks_.idle(hooks_.context);
			lock.lock();
			printing_ = false;
		}
	}

	const SchedulerHooks hooks_;
	std::size_t window_limit_ = 64; // jobs in flight: sixteen for each worker
	unsigned started_ = 0;
	std::uint64_t next_seq_ = 0;
	std::uint64_t next_admitted_ = 0; // the first job not yet placed behind those it follows

	std::mutex mutex_;
	std::condition_variable work_ready_, job_done_, space_;
	std::deque<std::unique_ptr<Job>> window_;
	std::vector<std::unique_ptr<Job>> spare_; // printed, to be filled again
	std::uint64_t printed_ = 0;
	unsigned running_ = 0;
	bool alone_running_ = false;
	unsigned alone_waiting_ = 0; // jobs that wait to run again alone
	unsigned keying_ = 0;        // workers keying a job
	bool reader_waits_ = false, memory_waits_ = false; // for room in the window, for memory
	bool printing_ = false; // a thread is printing: one at a time
	bool reading_done_ = false, closing_ = false, out_of_memory_ = false, stopped_ = false, abandoned_ = false;

	bool ending() const { return closing_ || out_of_memory_ || stopped_; }
};

} // namespace

SchedulerResult run_jobs(const SchedulerHooks &hooks, unsigned workers)
{
	if (workers <= 1)
		return run_in_turn(hooks);
	auto *parallel = new (std::nothrow) Parallel(hooks);
	if (!parallel)
		return run_in_turn(hooks);
	SchedulerResult result = parallel->run(workers);
	result.reader_left_running = parallel->abandoned();
	if (!result.reader_left_running)
		delete parallel;
	return result;
}

} // namespace lumacut
