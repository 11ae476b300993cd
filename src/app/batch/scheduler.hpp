// lumacut-batch's scheduler: a bounded window of jobs in flight, read by a
// thread that only reads, run by worker threads wherever they share no file
// with an earlier job still in flight, and printed in job order, by the
// worker that finishes the next one, as soon as each job and every one
// before it is done. What a job is, how it runs and how it prints come from
// the hooks, so tests can drive it with jobs of their own.
//
// One re-run rule: a job whose run says it was refused a descriptor, or
// memory for its profile, runs again once, alone, when no other job is
// running and so nothing another job holds can be what it lacked; refused
// again, that is the job's own failure. The batch's own memory running out
// ends the batch, after printing what finished.
#pragma once

#include "app/batch/keys.hpp"
#include "app/batch/list.hpp"
#include "console/output.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumacut {

struct Job {
	std::uint64_t seq = 0;  // place in the list, from 0
	std::size_t number = 0; // its line, or its place in a NUL-separated list
	JobFields fields;
	JobKeys keys;
	int status = 0;
	std::uint64_t run_ns = 0; // its run's time, where a job log wants it
	std::uint64_t start_ns = 0; // when it started, by the wall clock, likewise
	std::size_t received = 0;   // its report's bytes, likewise
	Output output; // its console bytes

	// The scheduler's own.
	enum class State { waiting, running, done } state = State::waiting;
	std::vector<std::uint64_t> after; // earlier jobs it waits for
	bool alone = false;               // runs again with no other job beside it
	bool halts = false;               // the batch stops at it
	bool keyed = false, keying = false, admitted = false;
	bool active = false;   // admitted and not yet done: its keys are counted
	bool followed = false; // a later job waits for it
	// Its places in the chains of jobs in flight by key: for each of
	// keys.reads and keys.writes, the next and the previous job.
	Job *key_next[4] = {}, *key_prev[4] = {};
};

// How a job's run ended.
enum class RunEnd {
	finished, // its output and status are final
	// Refused a descriptor, or memory for its profile: final once it ran
	// alone.
	refused,
	short_of_memory, // the batch's own memory ran out: its output is not whole
};

// Every hook is called; none may be null.
struct SchedulerHooks {
	void *context = nullptr;
	enum class Read { job, end, no_memory };
	// The next job, or the end of the list; no_memory ends the batch.
	// Called on the reading thread, with a printed job to fill again in
	// `job` where there is one.
	Read (*read)(void *context, std::unique_ptr<Job> &job) = nullptr;
	// Whether the next read returns at once, without waiting for the list's
	// producer: jobs read at hand are handed to the workers a few at a time.
	bool (*at_hand)(void *context) = nullptr;
	// Finds a job's keys, on a worker thread, so that keying (which asks the
	// system about its paths) is shared by all workers.
	void (*key)(void *context, Job &job) = nullptr;
	// Runs a job into its output; `worker` numbers the running thread from
	// 0, for state a thread keeps from job to job.
	RunEnd (*run)(void *context, Job &job, unsigned worker) = nullptr;
	// Prints a job, in job order, one thread at a time.
	void (*print)(void *context, Job &job) = nullptr;
	// Prints a job that has just finished, on the thread that ran it, where
	// its printing needs no turn (it shows nothing, and nothing records jobs
	// in order); false leaves it to `print`.
	bool (*print_ahead)(void *context, Job &job) = nullptr;
	// Once a job is done for good (it will not run again), on the thread
	// that ran it, at once: before it prints, and before any job that must
	// follow it starts. Where a record of finished jobs is kept. A job that
	// ends after a stop has begun (print_at_stop) is still recorded, but
	// never printed: the record says what the stop cut off.
	void (*finished)(void *context, Job &job) = nullptr;
	// Asked once of each job done for good, likewise: true stops the batch
	// there. No job after it in the list starts: those before it and those
	// running finish and print, the rest are left unrun.
	bool (*halts)(void *context, const Job &job) = nullptr;
	// Once a job the batch stops at is done and may print, one job at a
	// time (under -q, the end of a halting job's story).
	void (*halted)(void *context, Job &job) = nullptr;
	// When all that can print for now has printed, and every tick_ms while
	// the batch runs if tick_ms is not 0, on whichever thread is printing.
	void (*idle)(void *context) = nullptr;
	unsigned tick_ms = 0;
	// Jobs run one after another are keyed too (before each runs): their
	// keys are wanted beyond ordering them.
	bool keys_in_turn = false;
	// Jobs held in memory for each worker: a finished job waits, with its
	// output, until every job before it has printed.
	unsigned window_per_worker = 32;
};

struct SchedulerResult {
	bool out_of_memory = false;
	bool stopped = false; // at a job `halts` stopped the batch at
};

class Scheduler {
public:
	explicit Scheduler(const SchedulerHooks &hooks);
	~Scheduler();
	Scheduler(const Scheduler &) = delete;
	Scheduler &operator=(const Scheduler &) = delete;

	// Runs every job of the list with up to `workers` threads, as many as
	// the system starts. With one worker, or none started, the calling
	// thread reads, runs and prints each job in turn.
	SchedulerResult run(unsigned workers);

	// For a stop, from any thread: no job starts from now on, none that ends
	// prints (hooks.finished still records it), and every job that has
	// finished and not printed yet prints now, through hooks.print, in job
	// order, those that finished ahead of a job still running after that
	// job's place. Waits a second at most for a job being printed (a reader
	// that has stopped reading); once called, it keeps the turn to print for
	// good. false where a job being printed held it up: then nothing was
	// printed. Before run() and after it, nothing prints.
	bool print_at_stop();

private:
	class Window;
	std::unique_ptr<Window> window_;
};

} // namespace lumacut
