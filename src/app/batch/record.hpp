// What a batch records of its jobs, so that whatever ends it, a later run
// knows what is done: the job log gets a row the moment a job finishes,
// and the --remaining file at the end holds every job that failed, never
// finished, or shares a file with one that stays to do.
#pragma once

#include "app/batch/keys.hpp"
#include "console/output.hpp"
#include "os/input.hpp"
#include "os/identity.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumacut {

struct Batch;
struct Job;
struct Options;

// A job read and not yet printed, or printed and still to do: its bytes in
// the list's form, and its keys, so later jobs sharing a file with it stay
// to do too.
struct Entry {
	std::size_t number = 0;
	std::string raw;
	JobKeys keys;
};

// What --remaining needs, under the batch's accounts lock.
struct Records {
	std::deque<Entry> in_flight; // in list order
	std::vector<Entry> remaining;
	std::uint64_t read_to = 0; // list bytes taken by the jobs read
	std::string_view mark;     // the list's byte order mark, once a job was read
	std::size_t lines_read = 0;
	std::size_t operands_read = 0; // with --cut and bitmap operands
	bool list_ended = false;
};

// A row a job, written the moment the job has finished (one write, no
// fsync), so that whatever ends the batch, SIGKILL too, every job whose
// files changed has its row. Under the batch's accounts lock.
struct JobLog {
	std::FILE *file = nullptr;
	bool failed = false; // a row could not be written
	bool fresh = true;   // nothing in the file yet: the header goes first
	// The rows of jobs finished and not printed yet, by number: a job whose
	// report never reached standard output (it failed, or a stop came
	// while a reader held it back) gets a second row, as failed.
	std::unordered_map<std::size_t, std::string> unprinted;
	bool closed = false; // the batch has said what never printed
	bool cut_short = false; // the earlier run's last row has no line end
	// With --resume or --resume-failed: the earlier run's rows, the last
	// one of each job's number, and the keys of the jobs that run again,
	// which later recorded jobs sharing a file with them must follow.
	std::unordered_map<std::size_t, int> recorded;
	std::vector<JobKeys> run_again;
};

// The job log opened for the run, or null with what failed said; the
// --remaining file's identity where it exists; both checked against the
// files the batch reads.
std::FILE *open_log(const Options &options, os::Handle list, JobLog &log, std::optional<os::FileId> &identity,
	Output &err);
bool remaining_is_read(const Options &options, const std::optional<os::FileId> &remaining, Output &err);

// With --resume, whether the log says the job need not run again.
bool resumed_past(Batch &batch, Job &job);

// Each with the accounts lock held, but record_read, which takes it.
bool record_read(Batch &batch, const Job &job);
void record_printed(Records &records, const Job &job);
void write_row(JobLog &log, const Job &job);
void row_printed(JobLog &log, const Job &job, bool reached);
// The jobs whose reports have not printed count as never finished, and so
// does any job that finishes from now on.
void rows_never_printed(JobLog &log);
void write_remaining(Batch &batch);

} // namespace lumacut
