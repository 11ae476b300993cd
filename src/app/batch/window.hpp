// The scheduler's window: the jobs in flight, and what the threads that read, run and print them share.
#pragma once

#include "app/batch/active_keys.hpp"
#include "app/batch/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumacut {

class Scheduler::Window {
	// A small job costs about as much as a turn of the lock and the wake-ups
	// around it, so jobs go from the reader to the window, and from the window
	// to a worker, a few at a time: for a worker about kGroupNs of work, judged
	// by the jobs run so far, and no more than its share of the window. Until a
	// job has been timed, and wherever jobs take long, one at a time. One at a
	// time always, 100,000 cuts of 8 x 8 bitmaps to /dev/null under -q -j 15
	// take 1.28 times as long (bench/ab.py).
	static constexpr std::uint64_t kGroupNs = 1'000'000;
	static constexpr std::size_t kMaxGroup = 32;
	// Jobs the reader hands over, and the printer prints, on one turn.
	static constexpr std::size_t kBatch = 128;

	// Jobs a worker has taken, in job order.
	struct Group {
		Job *jobs[kMaxGroup] = {};
		std::size_t count = 0;

		bool holds(std::uint64_t seq) const
		{
			return std::any_of(jobs, jobs + count, [&](const Job *j) { return j->seq == seq; });
		}
	};

public:
	explicit Window(const SchedulerHooks &hooks) : hooks_(hooks) {}

	SchedulerResult run(unsigned workers);
	bool print_at_stop();

private:
	void stop(std::vector<std::thread> &threads);
	static bool room_for_jobs();
	SchedulerResult run_in_turn();

	// ---- reading (scheduler.cpp) ----

	void read_all();
	bool wait_for_space(std::unique_ptr<Job> (&jobs)[kBatch]);
	bool admit(std::unique_ptr<Job> *jobs, std::size_t n);

	// Jobs left unrun after a stop leave the window unkeyed.
	void skip_dropped() { next_admitted_ = std::max(next_admitted_, front_seq()); }

	// The window holds consecutive jobs, the last one read last.
	std::uint64_t front_seq() const { return next_seq_ - window_.size(); }

	// A job in the window; null once it has printed ahead of its turn.
	Job *job_at(std::uint64_t seq) const { return window_[static_cast<std::size_t>(seq - front_seq())].get(); }
	// A job that has not finished, so cannot have printed.
	Job &at_seq(std::uint64_t seq) const { return *job_at(seq); }

	void admit_keyed(const Group *keyer = nullptr);

	// ---- running (scheduler.cpp) ----

	bool finished(std::uint64_t seq) const;
	bool ready(const Job &job) const;
	std::size_t group_size() const;
	bool take_to_key(Group &group);
	bool ready_after(const Job &job, const Group &group) const;
	bool take_ready(Group &group);
	void skip_started();
	void wait_again(Job &job);
	void start(const Group &group);
	RunEnd run_one(Job &job, unsigned worker);
	void work(unsigned worker);
	void key_group(Group &group, std::unique_lock<std::mutex> &lock);
	void run_group(const Group &group, unsigned worker, std::unique_lock<std::mutex> &lock);
	void settle(Job &job, RunEnd end, bool printed_ahead);
	void let_go(Job &job);
	void recycle(std::unique_ptr<Job> &job);

	// Whether the reader waits for what has just been freed.
	bool reader_may_go() const { return reader_waits_ && room_for_batch(); }

	void run_out_of_memory();
	void stop_at(std::uint64_t seq);

	bool stopped() const { return halt_at_.load(std::memory_order_relaxed) != kNoStop; }
	bool after_stop(std::uint64_t seq) const { return seq > halt_at_.load(std::memory_order_relaxed); }

	void leave_active(Job &job);

	// ---- printing (printing.cpp) ----

	bool printable() const { return !window_.empty() && finished(front_seq()); }

	void drop_unrun();
	void print_ready(std::unique_lock<std::mutex> &lock);
	bool all_printed() const;
	void print_all();
	void wait_for_turn(std::unique_lock<std::mutex> &lock);

	const SchedulerHooks hooks_;
	// Jobs held in memory, from the reader to their printing, and places in
	// the window, where a job that printed ahead of its turn leaves an
	// empty one: a job that takes long holds back the printing of every
	// job behind it, but not their running.
	std::size_t live_limit_ = 2 * kBatch;
	std::size_t live_ = 0;
	static constexpr std::size_t kPlacesPerJob = 8;

	bool room_for_batch() const
	{
		return live_ + kBatch <= live_limit_ && window_.size() + kBatch <= kPlacesPerJob * live_limit_;
	}
	unsigned asked_ = 1; // workers asked for, set before any starts
	std::uint64_t next_seq_ = 0;
	std::uint64_t next_admitted_ = 0; // the first job not yet placed behind those it follows
	std::uint64_t next_to_key_ = 0;   // the first job not yet handed out for keying
	std::uint64_t first_waiting_ = 0; // no admitted job before it waits to run

	std::mutex mutex_;
	// job_done_ wakes the calling thread for the end, and a stop for the
	// turn to print.
	std::condition_variable work_ready_, job_done_, space_;
	std::deque<std::unique_ptr<Job>> window_;
	ActiveKeys active_keys_;
	std::vector<std::unique_ptr<Job>> spare_; // printed, to be filled again
	std::uint64_t printed_ = 0;
	unsigned running_ = 0;
	bool alone_running_ = false;
	unsigned alone_waiting_ = 0; // jobs that wait to run again alone
	unsigned keying_ = 0;        // workers keying a job
	bool reader_waits_ = false; // for room in the window
	bool printing_ = false; // a thread is printing: one at a time
	bool reading_done_ = false, closing_ = false, out_of_memory_ = false;
	bool stopping_ = false; // a stop has begun: no job finishes, none prints but at the stop
	bool over_ = false;     // run() has returned: a stop has nothing to print
	// The job the batch stopped at, once `halts` has stopped it; read by a
	// worker between the jobs of its group.
	static constexpr std::uint64_t kNoStop = UINT64_MAX;
	std::atomic<std::uint64_t> halt_at_{kNoStop};
	std::uint64_t mean_ns_ = kGroupNs; // a job's run, of late

	bool ending() const { return closing_ || out_of_memory_ || stopped(); }
};

} // namespace lumacut
