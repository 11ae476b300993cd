// lumacut-batch's command line: what it asks for, read the way getopt_long
// reads a command line, so GNU parallel's spellings mean what they mean
// there.
#pragma once

#include "console/output.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumacut {

struct Options {
	unsigned threads = 0; // 0: as many as the machine allows
	bool nul_separated = false;
	bool quiet = false;
	bool help = false;
	bool version = false;
	bool tag = false;
	bool dry_run = false; // print each job's command, run none
	// With -j +N, -j -N or -j N%: `threads` is an offset from, or a share
	// of, the default count, which resolve_threads makes a count.
	enum class ThreadsGiven { count, plus, minus, percent } threads_given = ThreadsGiven::count;
	// --halt, in GNU parallel's terms: when (never, soon: no job after the
	// one that meets the condition starts; now: the batch ends as a stop
	// signal ends it) and after how many jobs of a kind, or what share of
	// all jobs (`percent`, only where the total is known).
	struct Halt {
		enum class When { never, soon, now } when = When::never;
		enum class Count { fail, success, done } count = Count::fail;
		std::size_t n = 1;
		bool percent = false;
	} halt;
	// --resume: the jobs the job log records are not run again;
	// --resume-failed: but for the failed ones, and the later jobs sharing
	// a file with a job that runs again.
	bool resume = false, resume_failed = false;
	const char *list = nullptr; // null: standard input
	const char *remaining = nullptr; // the file for the jobs still to do
	const char *joblog = nullptr;
	// --cut: one cut of every bitmap, each named by an operand or a line.
	const char *axis = nullptr, *index = nullptr, *out_template = nullptr;
	std::vector<const char *> bitmaps;
	std::string pattern; // the profile name's template
};

// The options, or null with what is wrong said on `err` (the usage line is
// the caller's).
std::optional<Options> parse_options(std::span<const char *const> args, Output &err);

void print_help(Output &out, unsigned default_threads);

// The number of jobs to run at once, from -j and the default count.
unsigned resolve_threads(const Options &options, unsigned default_threads);

} // namespace lumacut
