// Jobs are read into the window and run wherever they share no file with an earlier job in flight.
#include "app/batch/scheduler.hpp"
#include "app/batch/window.hpp"
#include "os/threads.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace lumacut {

SchedulerResult Scheduler::Window::run(unsigned workers)
{
	SchedulerResult result;
	std::vector<std::thread> threads;
	asked_ = workers;
	try {
		threads.reserve(workers);
		for (unsigned i = 0; i < workers && workers > 1 && room_for_jobs(); ++i)
			threads.emplace_back([this, i] { work(i); });
	} catch (...) {
		// Fewer threads than asked for: the ones there are run the jobs.
	}
	std::thread reader;
	if (!threads.empty()) {
		const std::lock_guard lock(mutex_); // the workers are waiting already
		live_limit_ = std::max<std::size_t>(std::size_t{std::max(hooks_.window_per_worker, 1u)} * threads.size(), 2 * kBatch);
		try {
			spare_.reserve(live_limit_);
			reader = std::thread([this] { read_all(); });
		} catch (...) {
			// No reader: one job after another here.
		}
	}
	if (reader.joinable()) {
		print_all();
		stop(threads);
		reader.join();
		result = {.out_of_memory = out_of_memory_, .stopped = stopped()};
	} else {
		stop(threads);
		result = run_in_turn();
	}
	const std::lock_guard lock(mutex_);
	over_ = true;
	return result;
}

void Scheduler::Window::stop(std::vector<std::thread> &threads)
{
	{
		const std::unique_lock lock(mutex_);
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
bool Scheduler::Window::room_for_jobs()
{
	constexpr std::size_t kRoom = std::size_t{8} << 20;
	void *room = std::malloc(kRoom);
	std::free(room);
	return room != nullptr;
}

// One job after another on the calling thread. Each job runs alone
// already, so a refused descriptor is the job's own failure. A job is
// recorded and printed in one turn to print, as a stop prints: a stop
// between the two would lose a recorded job's report.
SchedulerResult Scheduler::Window::run_in_turn()
{
	for (;;) {
		std::unique_ptr<Job> job;
		const SchedulerHooks::Read read = hooks_.read(hooks_.context, job);
		if (read != SchedulerHooks::Read::job)
			return {.out_of_memory = read == SchedulerHooks::Read::no_memory};
		// Keys order jobs that run beside one another; here only where
		// they are wanted all the same, found before the job runs as
		// anywhere.
		if (hooks_.keys_in_turn)
			hooks_.key(hooks_.context, *job);
		if (run_one(*job, 0) == RunEnd::short_of_memory)
			return {.out_of_memory = true};
		const bool halts = hooks_.halts(hooks_.context, *job);
		{
			// A stop keeps the turn for good: the process is ending.
			std::unique_lock lock(mutex_);
			job_done_.wait(lock, [this] { return !printing_; });
			printing_ = true;
		}
		hooks_.finished(hooks_.context, *job);
		hooks_.print(hooks_.context, *job);
		if (halts)
			hooks_.halted(hooks_.context, *job);
		{
			const std::lock_guard lock(mutex_);
			printing_ = false;
			if (stopping_)
				job_done_.notify_all();
		}
		if (halts)
			return {.stopped = true};
		job.reset();
		hooks_.idle(hooks_.context);
	}
}

// ---- reading ----

// Jobs are admitted a few at a time, as long as each next one is at hand
// already: a list from a slow producer holds no job back.
void Scheduler::Window::read_all()
{
	std::unique_ptr<Job> jobs[kBatch];
	bool short_of_memory = false;
	for (;;) {
		if (!wait_for_space(jobs))
			break;
		std::size_t n = 0;
		SchedulerHooks::Read read = hooks_.read(hooks_.context, jobs[0]);
		while (read == SchedulerHooks::Read::job && ++n < kBatch && hooks_.at_hand(hooks_.context))
			read = hooks_.read(hooks_.context, jobs[n]);
		// No memory for the next job, or for a job's place in the window.
		short_of_memory = read == SchedulerHooks::Read::no_memory || !admit(jobs, n);
		if (short_of_memory || read == SchedulerHooks::Read::end)
			break;
	}
	const std::lock_guard lock(mutex_);
	if (short_of_memory)
		run_out_of_memory();
	reading_done_ = true;
	job_done_.notify_all();
	work_ready_.notify_all();
}

// Waits for room in the window, and hands out printed jobs to fill anew
// where there are some: a job freed on another thread than the one that
// made it goes back to a heap shared under a lock.
bool Scheduler::Window::wait_for_space(std::unique_ptr<Job> (&jobs)[kBatch])
{
	std::unique_lock lock(mutex_);
	// A full window is refilled once a batch of jobs fits: a small job
	// costs about as much as a wake-up, so the reader is not woken for
	// each one.
	if (!room_for_batch()) {
		reader_waits_ = true;
		space_.wait(lock, [this] { return ending() || room_for_batch(); });
		reader_waits_ = false;
	}
	for (std::unique_ptr<Job> &job : jobs) {
		if (job || spare_.empty())
			continue;
		job = std::move(spare_.back());
		spare_.pop_back();
		job->output.clear();
		job->status = 0;
		job->run_ns = job->start_ns = 0;
		job->received = 0;
		job->state = Job::State::waiting;
		job->alone = job->halts = false;
	}
	return !ending();
}

// Puts jobs in the window, to be keyed by the workers; false where one
// found no room (no memory for its place).
bool Scheduler::Window::admit(std::unique_ptr<Job> *jobs, std::size_t n)
{
	const std::lock_guard lock(mutex_);
	std::size_t admitted = 0;
	for (; admitted < n; ++admitted) {
		std::unique_ptr<Job> &job = jobs[admitted];
		if (stopped()) {
			job.reset(); // read after the stop: it never runs
			continue;
		}
		job->seq = next_seq_;
		job->keyed = job->keying = job->admitted = job->active = job->followed = false;
		try {
			window_.push_back(std::move(job));
		} catch (const std::bad_alloc &) {
			return false;
		}
		++next_seq_;
		++live_;
	}
	// A group to key for each worker woken.
	for (std::size_t i = 0; i < admitted; i += group_size())
		work_ready_.notify_one();
	return true;
}

// Behind the earlier jobs it shares a file with goes each keyed job, in
// job order. Jobs of `keyer`'s group are left for it to run: no worker
// is woken for them.
void Scheduler::Window::admit_keyed(const Group *keyer)
{
	skip_dropped();
	for (; next_admitted_ < next_seq_ && at_seq(next_admitted_).keyed; ++next_admitted_) {
		Job &job = at_seq(next_admitted_);
		job.after.clear();
		const auto follow = [&](Job &earlier) {
			if (earlier.state == Job::State::done || !must_follow(job.keys, earlier.keys) ||
				std::find(job.after.begin(), job.after.end(), earlier.seq) != job.after.end())
				return;
			job.after.push_back(earlier.seq);
			earlier.followed = true;
		};
		try {
			if (!active_keys_.meets_all(job.keys))
				active_keys_.each_meeting(job.keys, follow);
			else
				for (std::uint64_t seq = front_seq(); seq < job.seq; ++seq)
					if (Job *earlier = job_at(seq))
						follow(*earlier);
		} catch (const std::bad_alloc &) {
			run_out_of_memory();
			return;
		}
		job.admitted = job.active = true;
		// A job the keys cannot place (a path through /proc, an input
		// it reads once) runs alone from the first: no job runs and
		// none is keyed beside it, so no descriptor another thread
		// opens can be one its path names, and a refusal is its own.
		if (job.keys.barrier && !after_stop(job.seq)) {
			job.alone = true;
			++alone_waiting_;
		}
		active_keys_.add(job);
		if (ready(job) && !(keyer && keyer->holds(job.seq)))
			work_ready_.notify_one();
	}
}

// ---- running ----

// A job that has left the window, or printed ahead, is done.
bool Scheduler::Window::finished(std::uint64_t seq) const
{
	if (seq < front_seq())
		return true;
	const Job *job = job_at(seq);
	return !job || job->state == Job::State::done;
}

bool Scheduler::Window::ready(const Job &job) const
{
	if (job.state != Job::State::waiting || !job.admitted)
		return false;
	return std::all_of(job.after.begin(), job.after.end(), [this](std::uint64_t s) { return finished(s); });
}

std::size_t Scheduler::Window::group_size() const
{
	const std::uint64_t per_job = std::max<std::uint64_t>(mean_ns_, 1);
	const std::size_t fill = per_job >= kGroupNs ? 1 : static_cast<std::size_t>(kGroupNs / per_job);
	const std::size_t share = live_limit_ / (2 * std::size_t{asked_});
	return std::clamp<std::size_t>(std::min(fill, share), 1, kMaxGroup);
}

// Jobs nobody keys yet, first in job order.
bool Scheduler::Window::take_to_key(Group &group)
{
	// Keying opens folders: a job to run alone waits for no descriptor
	// but its own.
	if (alone_running_ || alone_waiting_ > 0)
		return false;
	skip_dropped();
	// Jobs are handed out for keying in job order, so those not yet
	// handed out follow one another from next_to_key_.
	next_to_key_ = std::max(next_to_key_, next_admitted_);
	const std::size_t n = group_size();
	for (; next_to_key_ < next_seq_ && !after_stop(next_to_key_) && group.count < n; ++next_to_key_) {
		Job &job = at_seq(next_to_key_);
		job.keying = true;
		group.jobs[group.count++] = &job;
	}
	keying_ += static_cast<unsigned>(group.count);
	return group.count > 0;
}

// Whether a job may run once the group's earlier jobs have, on the same
// thread and in job order.
bool Scheduler::Window::ready_after(const Job &job, const Group &group) const
{
	if (job.state != Job::State::waiting || !job.admitted || job.alone || after_stop(job.seq))
		return false;
	return std::all_of(job.after.begin(), job.after.end(),
		[&](std::uint64_t s) { return finished(s) || group.holds(s); });
}

// A job to run alone goes before any other, once it is ready and
// nothing else runs; until it is ready, the jobs it waits for run.
bool Scheduler::Window::take_ready(Group &group)
{
	if (alone_running_)
		return false;
	if (alone_waiting_ > 0)
		for (const std::unique_ptr<Job> &job : window_)
			if (job && job->alone && job->state == Job::State::waiting && ready(*job)) {
				if (running_ != 0 || keying_ != 0)
					return false;
				group.jobs[group.count++] = job.get();
				alone_running_ = true;
				--alone_waiting_;
				break;
			}
	if (group.count == 0) {
		// Only jobs from the first waiting one to the last admitted one
		// can be ready: the window's head, running or done, is not
		// looked at again for each group.
		skip_started();
		const std::size_t n = group_size();
		for (std::uint64_t seq = first_waiting_; seq < next_admitted_ && group.count < n; ++seq)
			if (Job *job = job_at(seq); job && ready_after(*job, group))
				group.jobs[group.count++] = job;
	}
	start(group);
	return group.count > 0;
}

void Scheduler::Window::skip_started()
{
	skip_dropped();
	first_waiting_ = std::max(first_waiting_, front_seq());
	while (first_waiting_ < next_admitted_ &&
		(finished(first_waiting_) || at_seq(first_waiting_).state != Job::State::waiting))
		++first_waiting_;
}

// A job taken and not run, or to run again, waits again.
void Scheduler::Window::wait_again(Job &job)
{
	job.state = Job::State::waiting;
	first_waiting_ = std::min(first_waiting_, job.seq);
}

void Scheduler::Window::start(const Group &group)
{
	for (std::size_t i = 0; i < group.count; ++i)
		group.jobs[i]->state = Job::State::running;
	running_ += static_cast<unsigned>(group.count);
}

RunEnd Scheduler::Window::run_one(Job &job, unsigned worker)
{
	try {
		return hooks_.run(hooks_.context, job, worker);
	} catch (...) {
		return RunEnd::short_of_memory; // nothing may cross the thread
	}
}

void Scheduler::Window::work(unsigned worker)
{
	os::place_worker(worker);
	std::unique_lock lock(mutex_);
	for (;;) {
		Group group;
		bool keying = false;
		// After a stop at a failure, the jobs before it still run.
		work_ready_.wait(lock, [&] {
			if (closing_ || out_of_memory_)
				return true;
			keying = take_to_key(group);
			return keying || take_ready(group);
		});
		if (group.count == 0)
			return;
		if (keying) {
			key_group(group, lock);
			if (group.count == 0)
				continue;
		}
		run_group(group, worker, lock);
		if (!printing_ && printable())
			print_ready(lock);
	}
}

// Keys the group's jobs, then keeps for running those that are ready
// now, so that jobs which share nothing are keyed and run on one turn
// of the lock.
void Scheduler::Window::key_group(Group &group, std::unique_lock<std::mutex> &lock)
{
	lock.unlock();
	for (std::size_t i = 0; i < group.count; ++i)
		hooks_.key(hooks_.context, *group.jobs[i]);
	lock.lock();
	for (std::size_t i = 0; i < group.count; ++i) {
		group.jobs[i]->keyed = true;
		group.jobs[i]->keying = false;
	}
	keying_ -= static_cast<unsigned>(group.count);
	admit_keyed(&group);
	if (alone_waiting_ > 0 && keying_ == 0)
		work_ready_.notify_all();
	if (stopped())
		job_done_.notify_all(); // they may leave unrun now
	const Group keyed = group;
	group.count = 0;
	if (alone_running_ || alone_waiting_ > 0 || closing_ || out_of_memory_)
		return;
	for (std::size_t i = 0; i < keyed.count; ++i)
		if (ready_after(*keyed.jobs[i], group))
			group.jobs[group.count++] = keyed.jobs[i];
	start(group);
	// Those it could not run now wait for a worker as any job does.
	if (group.count < keyed.count)
		work_ready_.notify_one();
}

// Runs the group's jobs in job order. A job that is to run again, or a
// failure that stops the batch, ends the group there, and so does a job
// after a failure that stopped it on another thread: the jobs left were
// never started, and wait again.
void Scheduler::Window::run_group(const Group &group, unsigned worker, std::unique_lock<std::mutex> &lock)
{
	RunEnd ends[kMaxGroup];
	bool ahead[kMaxGroup];
	std::size_t ran = 0;
	lock.unlock();
	const auto start = std::chrono::steady_clock::now();
	while (ran < group.count && !after_stop(group.jobs[ran]->seq)) {
		Job &job = *group.jobs[ran];
		ends[ran] = run_one(job, worker);
		const bool final = ends[ran] == RunEnd::finished || (job.alone && ends[ran] == RunEnd::refused);
		// Recorded at once, not when the group is over: a slow job later
		// in the group must not hold back the record of one before it.
		if (final)
			hooks_.finished(hooks_.context, job);
		job.halts = final && hooks_.halts(hooks_.context, job);
		ahead[ran] = ends[ran] == RunEnd::finished && hooks_.print_ahead(hooks_.context, job);
		if (ends[ran++] != RunEnd::finished || job.halts)
			break;
	}
	const auto took = std::chrono::steady_clock::now() - start;
	lock.lock();
	running_ -= static_cast<unsigned>(group.count);
	const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
	if (ran > 0)
		mean_ns_ = (3 * mean_ns_ + static_cast<std::uint64_t>(std::max<long long>(ns, 0)) / ran) / 4;
	for (std::size_t i = 0; i < ran; ++i)
		settle(*group.jobs[i], ends[i], ahead[i]);
	for (std::size_t i = ran; i < group.count; ++i)
		wait_again(*group.jobs[i]);
	if (ran < group.count)
		work_ready_.notify_all();
	// Out of memory or stopped, the end waits for the last job running,
	// which may have run nothing: its jobs came after the stop.
	if ((out_of_memory_ || stopped()) && running_ == 0)
		job_done_.notify_all();
}

// What a run's end makes of the job: a first refusal runs it again,
// alone, and a second one stands; the batch's own memory running out
// ends the batch, the job unfinished.
void Scheduler::Window::settle(Job &job, RunEnd end, bool printed_ahead)
{
	alone_running_ = false;
	if (end == RunEnd::short_of_memory) {
		wait_again(job);
		run_out_of_memory();
		return;
	}
	if (end == RunEnd::refused && !job.alone) {
		job.output.clear();
		wait_again(job);
		// After the stop a job is not started again: it stays unrun.
		if (after_stop(job.seq))
			return;
		job.alone = true;
		++alone_waiting_;
		work_ready_.notify_all();
		return;
	}
	// After a stop has begun, a job ending counts as never finished: it
	// is not printed, and nothing waits for it.
	if (stopping_)
		return;
	job.state = Job::State::done;
	leave_active(job);
	if (job.halts && job.seq < halt_at_.load(std::memory_order_relaxed)) {
		stop_at(job.seq);
		hooks_.halted(hooks_.context, job);
	}
	// A wake-up costs about as much as a small job: the other workers
	// hear of it only when this one held a job back or a job waits to
	// run alone. This thread prints it if it is next (work()).
	if (job.followed || alone_waiting_ > 0)
		work_ready_.notify_all();
	if (stopped())
		job_done_.notify_all();
	if (printed_ahead)
		let_go(job);
}

// A job that printed ahead of its turn leaves its place empty.
void Scheduler::Window::let_go(Job &job)
{
	recycle(window_[static_cast<std::size_t>(job.seq - front_seq())]);
	--live_;
	++printed_;
	if (reader_may_go())
		space_.notify_one();
}

// A job done with goes to the reader to be filled again, while the
// room kept for that lasts: a job made anew costs the allocations of its
// fields and output, freed on another thread than made them; without
// this, 100,000 cuts of 8 x 8 bitmaps to /dev/null under -q -j 15 take
// 1.12 times as long (bench/ab.py).
void Scheduler::Window::recycle(std::unique_ptr<Job> &job)
{
	if (spare_.size() < spare_.capacity())
		spare_.push_back(std::move(job));
	else
		job.reset();
}

void Scheduler::Window::run_out_of_memory()
{
	out_of_memory_ = true;
	job_done_.notify_all();
	work_ready_.notify_all();
	space_.notify_all();
}

// Stops the batch at a failed job: no job after it starts, a job after
// it waiting to run again alone waits no more, and the reader stops.
void Scheduler::Window::stop_at(std::uint64_t seq)
{
	halt_at_.store(seq, std::memory_order_relaxed);
	for (const std::unique_ptr<Job> &job : window_)
		if (job && job->alone && job->state == Job::State::waiting && after_stop(job->seq)) {
			job->alone = false;
			--alone_waiting_;
		}
	space_.notify_all();
	work_ready_.notify_all();
}

void Scheduler::Window::leave_active(Job &job)
{
	if (job.active)
		active_keys_.remove(job);
	job.active = false;
}

Scheduler::Scheduler(const SchedulerHooks &hooks) : window_(std::make_unique<Window>(hooks)) {}

Scheduler::~Scheduler() = default;

SchedulerResult Scheduler::run(unsigned workers)
{
	return window_->run(workers);
}

bool Scheduler::print_at_stop()
{
	return window_->print_at_stop();
}

} // namespace lumacut
