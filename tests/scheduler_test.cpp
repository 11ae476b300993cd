// The scheduler driven by fake jobs that finish in any order, keyed on the
// workers as the batch keys its jobs.
#include "app/batch/keys.hpp"
#include "app/batch/scheduler.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumacut {
namespace {

using test::cat;

// A fake job: how long it runs, what it shares, and whether its first run
// is short of something. Its output says which job it is.
struct FakeJob {
	int run_ms = 0;
	// An event of another job ("start 2", "end 1") this one's run waits for,
	// so that jobs overlap as the test needs whatever the machine's load.
	std::string waits_for = "";
	JobKeys keys = {};
	RunEnd first_end = RunEnd::finished;
	int short_runs = 1; // runs that end as first_end
	int status = 0;
};

struct Fakes {
	std::vector<FakeJob> jobs;
	std::size_t next = 0;
	std::size_t memory_runs_out_at = SIZE_MAX; // the read that finds no memory
	std::mutex mutex;
	std::condition_variable noted;
	std::vector<std::string> events; // "start 3", "end 3", in order
	std::vector<int> runs;           // runs per job
	std::vector<unsigned> worker;    // the worker that last ran each job
	std::string printed;
	unsigned idles = 0;

	void note(const std::string &event)
	{
		{
			std::lock_guard lock(mutex);
			events.push_back(event);
		}
		noted.notify_all();
	}
	// Waits for an event; a scheduler that wrongly holds it back fails the
	// test's order checks after the time-out.
	void wait_for(const std::string &event)
	{
		std::unique_lock lock(mutex);
		noted.wait_for(lock, std::chrono::seconds(10),
			[&] { return std::find(events.begin(), events.end(), event) != events.end(); });
	}
	// Where the nth (from 0) such event is in the order; past the end if none.
	std::size_t at(const std::string &event, int nth = 0)
	{
		for (std::size_t i = 0; i < events.size(); ++i)
			if (events[i] == event && nth-- == 0)
				return i;
		return events.size();
	}
};

// Keys each job as its fake says, on the workers.
void key_as_listed(void *context, Job &job)
{
	job.keys = static_cast<Fakes *>(context)->jobs[job.number - 1].keys;
}

// The hooks the batch sets, every one, for fake jobs: keyed on the
// workers, printed in their turn, the batch stopping at none.
SchedulerHooks hooks_for(Fakes &fakes)
{
	fakes.runs.assign(fakes.jobs.size(), 0);
	fakes.worker.assign(fakes.jobs.size(), 0);
	SchedulerHooks hooks;
	hooks.context = &fakes;
	hooks.read = [](void *c, std::unique_ptr<Job> &job) {
		Fakes &f = *static_cast<Fakes *>(c);
		if (f.next == f.memory_runs_out_at)
			return SchedulerHooks::Read::no_memory;
		if (f.next == f.jobs.size())
			return SchedulerHooks::Read::end;
		if (!job)
			job = std::make_unique<Job>();
		job->number = ++f.next;
		return SchedulerHooks::Read::job;
	};
	hooks.at_hand = [](void *) { return true; }; // the list is in memory
	hooks.key = key_as_listed;
	hooks.run = [](void *c, Job &job, unsigned worker) {
		Fakes &f = *static_cast<Fakes *>(c);
		const std::size_t i = job.number - 1;
		{
			std::lock_guard lock(f.mutex);
			f.worker[i] = worker;
		}
		f.note(cat("start ", std::to_string(i)));
		if (!f.jobs[i].waits_for.empty() && f.runs[i] == 0)
			f.wait_for(f.jobs[i].waits_for);
		std::this_thread::sleep_for(std::chrono::milliseconds(f.jobs[i].run_ms));
		job.output.print("job %zu\n", i);
		job.status = f.jobs[i].status;
		int runs;
		{
			std::lock_guard lock(f.mutex);
			runs = ++f.runs[i];
		}
		f.note(cat("end ", std::to_string(i)));
		return runs <= f.jobs[i].short_runs ? f.jobs[i].first_end : RunEnd::finished;
	};
	hooks.print = [](void *c, Job &job) {
		Fakes &f = *static_cast<Fakes *>(c);
		f.printed += job.output.text();
		f.note(cat("printed ", std::to_string(job.number - 1)));
	};
	hooks.print_ahead = [](void *, Job &) { return false; };
	hooks.finished = [](void *, Job &) {};
	hooks.halts = [](void *, const Job &) { return false; };
	hooks.halted = [](void *, Job &) {};
	hooks.idle = [](void *c) { ++static_cast<Fakes *>(c)->idles; };
	return hooks;
}

// The batch stops at the first job that fails.
bool halts_at_failure(void *, const Job &job)
{
	return job.status != 0;
}

SchedulerResult run_jobs(const SchedulerHooks &hooks, unsigned workers)
{
	return Scheduler(hooks).run(workers);
}

std::string in_order(std::size_t n)
{
	std::string text;
	for (std::size_t i = 0; i < n; ++i)
		text += cat("job ", std::to_string(i), "\n");
	return text;
}

TEST(Scheduler, PrintsInJobOrderWhateverOrderJobsFinish)
{
	for (unsigned workers : {1u, 2u, 8u}) {
		SCOPED_TRACE(workers);
		Fakes fakes;
		for (int i = 0; i < 24; ++i)
			fakes.jobs.push_back({.run_ms = (24 - i) % 5});
		SchedulerResult result = run_jobs(hooks_for(fakes), workers);
		EXPECT_FALSE(result.out_of_memory);
		EXPECT_EQ(fakes.printed, in_order(24));
	}
}

TEST(Scheduler, JobsSharingAFileRunInJobOrder)
{
	Fakes fakes;
	const JobKeys writes_p{.reads = {11, 0}, .writes = {42, 0}};
	const JobKeys reads_p{.reads = {42, 0}, .writes = {43, 0}};
	const JobKeys other{.reads = {11, 0}, .writes = {44, 0}};
	fakes.jobs = std::vector<FakeJob>{{.waits_for = "start 2", .keys = writes_p}, {.keys = reads_p}, {.keys = other}, {.keys = writes_p}};
	run_jobs(hooks_for(fakes), 4);
	EXPECT_LT(fakes.at("end 0"), fakes.at("start 1")) << "job 1 reads what job 0 writes";
	EXPECT_LT(fakes.at("end 1"), fakes.at("start 3")) << "job 3 writes what job 1 reads";
	EXPECT_LT(fakes.at("start 2"), fakes.at("end 0")) << "job 2 shares nothing and need not wait";
	EXPECT_EQ(fakes.printed, in_order(4));
}

TEST(Scheduler, BarrierWaitsForAllAndAllWaitForIt)
{
	Fakes fakes;
	fakes.jobs = std::vector<FakeJob>{{.run_ms = 20, .keys = {.writes = {1, 0}}}, {.run_ms = 5, .keys = {.writes = {2, 0}}},
		{.keys = {.barrier = true}}, {.keys = {.writes = {3, 0}}}};
	run_jobs(hooks_for(fakes), 4);
	EXPECT_LT(fakes.at("end 0"), fakes.at("start 2"));
	EXPECT_LT(fakes.at("end 1"), fakes.at("start 2"));
	EXPECT_LT(fakes.at("end 2"), fakes.at("start 3"));
}

// A barrier runs alone: no job runs and none is keyed beside it, so no
// descriptor keying opens can be one its path names (/dev/fd/4). The jobs
// after it are read once it has begun, and it gives them a second to be
// keyed meanwhile.
TEST(Scheduler, NothingIsKeyedBesideABarrier)
{
	Fakes fakes;
	fakes.jobs = std::vector<FakeJob>{{.keys = {.writes = {1, 0}}}, {.keys = {.barrier = true}}};
	for (int i = 0; i < 40; ++i)
		fakes.jobs.push_back({.keys = {.writes = {std::uint64_t(10 + i), 0}}});
	SchedulerHooks hooks = hooks_for(fakes);
	static RunEnd (*fake_run)(void *, Job &, unsigned);
	static SchedulerHooks::Read (*fake_read)(void *, std::unique_ptr<Job> &);
	fake_run = hooks.run;
	fake_read = hooks.read;
	hooks.read = [](void *c, std::unique_ptr<Job> &job) {
		Fakes &f = *static_cast<Fakes *>(c);
		if (f.next == 2)
			f.wait_for("barrier begins");
		return fake_read(c, job);
	};
	hooks.at_hand = [](void *c) { return static_cast<Fakes *>(c)->next != 2; };
	hooks.key = [](void *c, Job &job) {
		static_cast<Fakes *>(c)->note(cat("key ", std::to_string(job.number - 1)));
		key_as_listed(c, job);
	};
	hooks.run = [](void *c, Job &job, unsigned worker) {
		Fakes &f = *static_cast<Fakes *>(c);
		if (job.number == 2) {
			f.note("barrier begins");
			std::unique_lock lock(f.mutex);
			f.noted.wait_for(lock, std::chrono::seconds(1), [&] {
				return std::find(f.events.begin(), f.events.end(), "key 41") != f.events.end();
			});
		}
		return fake_run(c, job, worker);
	};
	run_jobs(hooks, 4);
	const std::size_t begins = fakes.at("barrier begins"), end = fakes.at("end 1");
	ASSERT_LT(end, fakes.events.size());
	// What prints may print meanwhile: printing opens nothing.
	for (std::size_t at = begins + 1; at < end; ++at)
		EXPECT_TRUE(fakes.events[at] == "start 1" || fakes.events[at].starts_with("printed "))
			<< fakes.events[at] << " beside the barrier";
	EXPECT_EQ(fakes.printed, in_order(fakes.jobs.size()));
}

// Every job printed in job order, and every pair of jobs that shares a file,
// one of them writing, run one after the other in job order.
void expect_shared_files_in_order(const Fakes &fakes)
{
	const std::size_t jobs = fakes.jobs.size();
	ASSERT_EQ(fakes.printed, in_order(jobs));
	std::vector<std::size_t> start(jobs), end(jobs);
	for (std::size_t at = 0; at < fakes.events.size(); ++at) {
		const std::string &event = fakes.events[at];
		const std::size_t job = std::stoul(event.substr(event.find(' ') + 1));
		if (!event.starts_with("printed"))
			(event.starts_with("start") ? start : end)[job] = at;
	}
	std::size_t ordered = 0;
	for (std::size_t later = 0; later < jobs; ++later)
		for (std::size_t earlier = 0; earlier < later; ++earlier)
			if (must_follow(fakes.jobs[later].keys, fakes.jobs[earlier].keys)) {
				++ordered;
				ASSERT_LT(end[earlier], start[later]) << "job " << later << " shares a file with job " << earlier;
			}
	EXPECT_GT(ordered, jobs) << "the jobs share files";
}

// Jobs too small to hand out one at a time go to the workers a few at a
// time, to be keyed and run: those that share a file still run in job
// order, and all print in it.
TEST(Scheduler, SmallJobsSharingFilesKeepTheirOrder)
{
	constexpr std::size_t kJobs = 3000;
	Fakes fakes;
	for (std::size_t i = 0; i < kJobs; ++i)
		fakes.jobs.push_back({.keys = {.reads = {200 + (i * 5) % 17, 0}, .writes = {200 + i % 17, 0}}});
	run_jobs(hooks_for(fakes), 8);
	expect_shared_files_in_order(fakes);
}

// Jobs whose keys are many, two of each kind (now and then alike, or the
// file a job reads also the one it writes), and meet by any of them, in the
// scheduler's tables or only in their hashes: every pair that shares a file,
// one of them writing, still runs in job order.
TEST(Scheduler, JobsMeetingByAnyKeyKeepTheirOrder)
{
	constexpr std::size_t kJobs = 3000;
	std::uint64_t seed = 12345;
	const auto next_key = [&] {
		seed = seed * 6364136223846793005u + 1442695040888963407u;
		const std::uint64_t key = (seed >> 33) % 9000;
		return key < 1000 ? 0 : key; // some jobs with one key of a kind
	};
	Fakes fakes;
	for (std::size_t i = 0; i < kJobs; ++i) {
		JobKeys keys;
		keys.reads[0] = next_key();
		keys.reads[1] = i % 11 == 0 ? keys.reads[0] : next_key(); // both keys alike
		keys.writes[0] = next_key();
		keys.writes[1] = i % 7 == 0 ? keys.reads[0] : i % 13 == 0 ? keys.writes[0] : next_key();
		fakes.jobs.push_back({.keys = keys});
	}
	run_jobs(hooks_for(fakes), 8);
	expect_shared_files_in_order(fakes);
}

// A job that shows nothing prints ahead of its turn, on its worker, and
// leaves only an empty place: one job that takes long then holds back the
// printing of the jobs behind it, not their running, well past the jobs
// the window holds in memory. The rest still print in job order.
TEST(Scheduler, JobsPrintAheadPastOneThatTakesLong)
{
	constexpr std::size_t kJobs = 1000; // past the 256 jobs held for 4 workers
	Fakes fakes;
	fakes.jobs.resize(kJobs);
	fakes.jobs[0].waits_for = cat("start ", std::to_string(kJobs - 1));
	SchedulerHooks hooks = hooks_for(fakes);
	static std::atomic<std::size_t> ahead;
	ahead = 0;
	hooks.print_ahead = [](void *, Job &job) {
		if ((job.number - 1) % 100 == 0)
			return false; // one to print in its turn
		++ahead;
		return true;
	};
	run_jobs(hooks, 4);
	EXPECT_LT(fakes.at(cat("start ", std::to_string(kJobs - 1))), fakes.at("end 0"));
	std::string in_turn;
	for (std::size_t i = 0; i < kJobs; i += 100)
		in_turn += cat("job ", std::to_string(i), "\n");
	EXPECT_EQ(fakes.printed, in_turn);
	EXPECT_EQ(ahead, kJobs - kJobs / 100);
}

// Stopping at a failure among small jobs: every job before it runs, as if
// the jobs had started in list order; of those after it, the ones a worker
// had taken and not started stay unrun, and exactly the jobs that started
// print.
TEST(Scheduler, SmallJobsStopAtTheFirstFailure)
{
	Fakes fakes;
	fakes.jobs.resize(3000);
	fakes.jobs[1500].status = 1;
	SchedulerHooks hooks = hooks_for(fakes);
	hooks.halts = halts_at_failure;
	EXPECT_TRUE(run_jobs(hooks, 8).stopped);
	std::vector<bool> ran(fakes.jobs.size());
	for (const std::string &event : fakes.events)
		if (event.starts_with("start "))
			ran[std::stoul(event.substr(6))] = true;
	std::string started;
	for (std::size_t i = 0; i < ran.size(); ++i)
		if (ran[i])
			started += cat("job ", std::to_string(i), "\n");
	EXPECT_EQ(fakes.printed, started);
	EXPECT_TRUE(fakes.printed.starts_with(in_order(1501))) << "every job up to the failure ran";
	EXPECT_FALSE(ran.back()) << "the list goes on well past the failure";
	// Its own worker starts no job after it, though it may have taken more.
	for (std::size_t at = fakes.at("end 1500"); at < fakes.events.size(); ++at) {
		const std::string &event = fakes.events[at];
		if (const std::size_t job = event.starts_with("start ") ? std::stoul(event.substr(6)) : 0; job > 1500) {
			EXPECT_NE(fakes.worker[job], fakes.worker[1500]) << event;
		}
	}
}

// A job refused a descriptor (or memory) runs again once, alone: after the
// job running beside it has ended and before any later job starts. Its first
// output is never printed; refused again, its failure stands.
TEST(Scheduler, ShortJobRunsAgainOnceAlone)
{
	Fakes fakes;
	fakes.jobs = std::vector<FakeJob>{{.waits_for = "end 1"}, {.first_end = RunEnd::refused}, {}};
	run_jobs(hooks_for(fakes), 2);
	EXPECT_EQ(fakes.runs[1], 2);
	EXPECT_LT(fakes.at("end 0"), fakes.at("start 1", 1)) << "run again with nothing beside it";
	EXPECT_TRUE(fakes.at("end 2") < fakes.at("start 1", 1) || fakes.at("end 1", 1) < fakes.at("start 2"))
		<< "no job runs beside it";
	EXPECT_EQ(fakes.printed, in_order(3));
	// Two jobs that refuse each other (under a descriptor limit each holds
	// what the other lacks): each runs again alone, one after the other.
	Fakes both;
	both.jobs = std::vector<FakeJob>{{.waits_for = "start 1", .first_end = RunEnd::refused},
		{.waits_for = "start 0", .first_end = RunEnd::refused}};
	run_jobs(hooks_for(both), 2);
	EXPECT_EQ(both.runs, (std::vector<int>{2, 2}));
	EXPECT_TRUE(both.at("end 0", 1) < both.at("start 1", 1) || both.at("end 1", 1) < both.at("start 0", 1));
	EXPECT_EQ(both.printed, in_order(2));
	// Refused twice: once is all, and what the second run printed stands.
	for (unsigned workers : {1u, 2u}) {
		SCOPED_TRACE(workers);
		Fakes twice;
		twice.jobs = std::vector<FakeJob>{{.first_end = RunEnd::refused, .short_runs = 9, .status = 1}, {}};
		run_jobs(hooks_for(twice), workers);
		EXPECT_EQ(twice.runs[0], workers == 1 ? 1 : 2) << "one at a time, each job ran alone already";
		EXPECT_EQ(twice.printed, in_order(2));
	}
}

// Stopping at the first failure: no job starts after it, the jobs running
// beside it finish and print, and nothing unrun prints.
TEST(Scheduler, StopsAtTheFirstFailure)
{
	for (unsigned workers : {1u, 2u}) {
		SCOPED_TRACE(workers);
		Fakes fakes;
		// With two workers, job 1 starts before job 0 fails and runs on until
		// job 0 has printed; jobs 2 and 3 read what job 0 writes, so they
		// could start only after it.
		const bool two = workers == 2;
		const JobKeys after_0{.reads = {5, 0}};
		fakes.jobs = std::vector<FakeJob>{{.waits_for = two ? "start 1" : "", .keys = {.writes = {5, 0}}, .status = 2},
			{.waits_for = two ? "printed 0" : ""}, {.keys = after_0}, {.keys = after_0}};
		SchedulerHooks hooks = hooks_for(fakes);
		hooks.halts = halts_at_failure;
		const SchedulerResult result = run_jobs(hooks, workers);
		EXPECT_TRUE(result.stopped);
		EXPECT_EQ(fakes.printed, in_order(workers)) << "with two, job 1 ran beside the failure and printed";
		EXPECT_EQ(fakes.at("start 2"), fakes.events.size()) << "no job after the failure starts";
	}
}

// Short of the batch's own memory, on a worker or in the reader, the batch
// ends: nothing starts from then on, and what finished before the first job
// left unfinished prints. Nothing waits for memory to come back, not even
// with jobs still in flight that would free some.
TEST(Scheduler, ShortOfItsOwnMemoryTheBatchEnds)
{
	for (unsigned workers : {1u, 3u}) {
		SCOPED_TRACE(workers);
		Fakes fakes;
		// Job 0 ends only after job 1, which ran short; job 2 waits for job 1.
		fakes.jobs = std::vector<FakeJob>{{.waits_for = workers == 1 ? "" : "end 1"},
			{.keys = {.writes = {8, 0}}, .first_end = RunEnd::short_of_memory}, {.keys = {.reads = {8, 0}}}, {}};
		EXPECT_TRUE(run_jobs(hooks_for(fakes), workers).out_of_memory);
		EXPECT_EQ(fakes.runs[1], 1) << "not run again";
		EXPECT_EQ(fakes.printed, "job 0\n");
		EXPECT_EQ(fakes.at("start 2"), fakes.events.size()) << "nothing starts once memory has run out";
	}
	for (unsigned workers : {1u, 4u}) {
		for (std::size_t at : {std::size_t{0}, std::size_t{2}}) {
			SCOPED_TRACE(testing::Message() << workers << " workers, memory runs out at read " << at);
			Fakes reader;
			reader.jobs.resize(5);
			reader.memory_runs_out_at = at;
			EXPECT_TRUE(run_jobs(hooks_for(reader), workers).out_of_memory);
			// One at a time, the jobs read before it have run; beside the
			// reader, those that had started.
			if (workers == 1) {
				EXPECT_EQ(reader.printed, in_order(at));
			} else {
				EXPECT_TRUE(in_order(at).starts_with(reader.printed)) << reader.printed;
			}
		}
	}
}

} // namespace
} // namespace lumacut
