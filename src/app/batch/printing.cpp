// Done jobs print in job order, one thread at a time, and a stop prints every job done and not printed.
#include "app/batch/window.hpp"

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>

namespace lumacut {

namespace {

// How long a stop waits for a job being printed: a reader that has
// stopped reading must not keep the batch from ending.
constexpr auto kPrintWait = std::chrono::seconds(1);

} // namespace

// No job starts or prints from now on (one that ends is recorded, not
// printed); once a job being printed has, every job done and not
// printed prints here, keeping the turn to print for good.
bool Scheduler::Window::print_at_stop()
{
	std::unique_lock lock(mutex_);
	stopping_ = true;
	closing_ = true;
	work_ready_.notify_all();
	space_.notify_all();
	if (!job_done_.wait_for(lock, kPrintWait, [this] { return !printing_; }))
		return false;
	printing_ = true;
	if (over_)
		return true;
	for (const std::unique_ptr<Job> &job : window_)
		if (job && job->state == Job::State::done)
			hooks_.print(hooks_.context, *job);
	return true;
}

// ---- printing ----
//
// A job is printed by the thread that finished it when it is the next
// in order, together with every finished job behind it: waking a
// printing thread for each job would cost about as much as a small job.
// One thread prints at a time; the calling thread prints what no worker
// is left to, and waits for the end.

// After a stop, the jobs that never ran leave unprinted.
void Scheduler::Window::drop_unrun()
{
	while (!window_.empty() && window_.front() && after_stop(front_seq()) &&
		window_.front()->state == Job::State::waiting && !window_.front()->keying) {
		leave_active(*window_.front());
		window_.pop_front();
		--live_;
		++printed_;
		space_.notify_one();
	}
}

// Prints every job that is next in order and done, a few for each turn
// of the lock, then lets the output go (hooks.idle) before giving the
// turn up.
void Scheduler::Window::print_ready(std::unique_lock<std::mutex> &lock)
{
	printing_ = true;
	for (;;) {
		drop_unrun();
		while (printable()) {
			std::unique_ptr<Job> jobs[kBatch];
			std::size_t n = 0;
			for (; n < std::size(jobs) && printable(); drop_unrun()) {
				std::unique_ptr<Job> job = std::move(window_.front());
				window_.pop_front();
				++printed_;
				if (job) {
					--live_;
					jobs[n++] = std::move(job);
				}
			}
			const bool wake_reader = reader_may_go();
			lock.unlock();
			if (wake_reader)
				space_.notify_one();
			for (std::size_t i = 0; i < n; ++i)
				hooks_.print(hooks_.context, *jobs[i]);
			lock.lock();
			for (std::size_t i = 0; i < n; ++i)
				recycle(jobs[i]);
			drop_unrun();
		}
		lock.unlock();
		hooks_.idle(hooks_.context);
		lock.lock();
		drop_unrun();
		if (!printable())
			break;
	}
	printing_ = false;
	// A worker that finishes the next job prints it, so the calling
	// thread is woken only for what it alone does, the end, and a stop
	// only for the turn to print.
	if (stopping_ || window_.empty() || out_of_memory_ || stopped())
		job_done_.notify_all();
}

bool Scheduler::Window::all_printed() const
{
	if (printing_ || printable())
		return false;
	if (window_.empty() && (reading_done_ || out_of_memory_ || stopped()))
		return true;
	if (out_of_memory_)
		return running_ == 0;
	// Stopped: every job before the failure printed.
	return stopped() && running_ == 0 && keying_ == 0 && after_stop(front_seq());
}

void Scheduler::Window::print_all()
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
void Scheduler::Window::wait_for_turn(std::unique_lock<std::mutex> &lock)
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
		if (stopping_)
			job_done_.notify_all();
	}
}
} // namespace lumacut
