// lumacut-batch end to end on POSIX, where the list and the console are
// more than a file: a producer that waits for a job's report before it
// writes the next job, a progress line on a terminal, a list with no line
// ends, and working folders reached through links.
#include "bitmap_builder.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumacut {
namespace {

using test::BitmapLayout;

const std::string kTool = LUMACUT_EXE;
const std::string kBatch = LUMACUT_BATCH_EXE;

// Reads from fd until `wanted` has arrived or 60 s pass with nothing new.
std::string read_until(int fd, std::size_t wanted)
{
	std::string got;
	char buf[4096];
	while (got.size() < wanted) {
		struct pollfd p {fd, POLLIN, 0};
		if (::poll(&p, 1, 60000) <= 0)
			break; // the hang guard
		ssize_t n = ::read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, static_cast<std::size_t>(n));
	}
	return got;
}

// Starts the batch with `args`, its output into a pipe (`out`: the end to
// read) and its errors into the file `err`. The child's pid, or -1.
pid_t start_batch(std::vector<std::string> args, const std::string &err, int &out)
{
	int from[2];
	if (::pipe(from) != 0)
		return -1;
	args.insert(args.begin(), kBatch);
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	const pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(from[1], 1);
		::close(from[0]);
		::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
		::execv(kBatch.c_str(), argv.data());
		::_exit(127);
	}
	::close(from[1]);
	out = from[0];
	return pid;
}

// A job's report comes as soon as the job and every job before it are done,
// while the producer of the list still waits for it.
TEST(BatchStream, ReportComesWhileTheProducerWaits)
{
	test::TempDir dir;
	const BitmapLayout layout{.width = 5, .height = 4};
	const std::string in = dir.file("in.bmp");
	test::write_file(in, test::make_bitmap(layout));
	const std::string report = test::report(layout, in) + "cut x = 1 \n";
	std::signal(SIGPIPE, SIG_IGN);
	for (const char *threads : {"1", "4"}) {
		SCOPED_TRACE(threads);
		int to[2], from[2];
		ASSERT_EQ(::pipe(to), 0);
		ASSERT_EQ(::pipe(from), 0);
		pid_t pid = ::fork();
		if (pid == 0) {
			::dup2(to[0], 0);
			::dup2(from[1], 1);
			::close(to[1]);
			::close(from[0]);
			::execl(kBatch.c_str(), kBatch.c_str(), "-j", threads, nullptr);
			::_exit(127);
		}
		::close(to[0]);
		::close(from[1]);
		const std::string job = in + "\t" + dir.file("1.csv") + "\tx\t1\n";
		ASSERT_EQ(::write(to[1], job.data(), job.size()), static_cast<ssize_t>(job.size()));
		EXPECT_EQ(read_until(from[0], report.size()), report) << "job 1's report, with job 2 not yet written";
		const std::string second = in + "\t" + dir.file("2.csv") + "\tx\t1\n";
		ASSERT_EQ(::write(to[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
		::close(to[1]);
		EXPECT_EQ(read_until(from[0], report.size() + 1), report);
		::close(from[0]);
		int status = 0;
		::waitpid(pid, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
}

// Ctrl-C while a job waits for its FIFO profile's reader: the batch still
// writes the jobs still to do, verbatim and in list order (the waiting job,
// a later one sharing its profile, and the rest of the list), says how far
// it got, and dies of the signal. A job that finished ahead of the waiting
// one (on four threads; its row in the job log says when) prints at the
// stop, after the waiting job's place, and is not still to do. The FIFO,
// which no reader opens, holds the job for as long as the test needs.
TEST(BatchStream, InterruptedRunLeavesTheJobsStillToDo)
{
	test::TempDir dir;
	const BitmapLayout layout{.width = 5, .height = 4};
	const std::string in = dir.file("in.bmp");
	test::write_file(in, test::make_bitmap(layout));
	ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
	const std::string first = in + "\t" + dir.file("1.csv") + "\tx\t1\n";
	const std::string waiting = in + "\t" + dir.file("fifo") + "\tx\t1\n" + in + "\t" + dir.file("fifo") + "\ty\t1\r\n";
	const std::string ahead = in + "\t" + dir.file("4.csv") + "\tx\t1";
	test::write_file(dir.file("jobs"), first + "\n" + waiting + ahead);
	const std::string report = test::report(layout, in) + "cut x = 1 \n";
	for (const bool beside : {false, true}) {
		SCOPED_TRACE(beside ? "four threads" : "one thread");
		int out = -1;
		const pid_t pid = start_batch({"-j", beside ? "4" : "1", "--remaining", dir.file("left"), "--joblog",
						      dir.file("log"), dir.file("jobs")},
			dir.file("err"), out);
		ASSERT_GT(pid, 0);
		EXPECT_EQ(read_until(out, report.size()), report) << "job 1 done";
		// The last job, line 5, has finished once it has its row.
		for (int waited = 0; beside && waited < 6000 && test::read_file(dir.file("log")).value_or("").find("\n5\t:") == std::string::npos;
			++waited)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		::kill(pid, SIGINT);
		int status = 0;
		::waitpid(pid, &status, 0);
		EXPECT_EQ(read_until(out, report.size() + 1), beside ? report : "") << "what finished ahead prints";
		::close(out);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
		EXPECT_EQ(test::read_file(dir.file("left")), beside ? waiting : waiting + ahead);
		EXPECT_EQ(test::read_file(dir.file("err")),
			std::string("lumacut-batch: stopped by a signal after ") + (beside ? "2 jobs" : "1 job") +
				" finished\nlumacut-batch: the jobs still to do are in [" + dir.file("left") + "]\n");
	}
}

// Ctrl-C while the output waits for a reader that has stopped reading: what
// the stop reports agrees with itself. Each job the summary counts has its
// row in the job log saying it succeeded, and no other job has: one that
// finished without its report reaching the reader has a second row with a
// signal, as a job the stop cut off. The first job still to do is the
// first without such a row.
TEST(BatchStream, InterruptedRunCountsLogsAndLeavesAlike)
{
	test::TempDir dir;
	const std::string in = dir.file("in.bmp");
	test::write_file(in, test::make_bitmap({.width = 5, .height = 4}));
	std::vector<std::string> lines;
	std::string jobs;
	for (int i = 1; i <= 2000; ++i) {
		lines.push_back(in + "\t" + dir.file(std::to_string(i) + ".csv") + "\tx\t1\n");
		jobs += lines.back();
	}
	test::write_file(dir.file("jobs"), jobs);
	for (const char *threads : {"1", "4"}) {
		SCOPED_TRACE(threads);
		int out = -1;
		const pid_t pid = start_batch(
			{"-j", threads, "--joblog", dir.file("log"), "--remaining", dir.file("left"), dir.file("jobs")},
			dir.file("err"), out);
		ASSERT_GT(pid, 0);
		// The reports fill the pipe, which is not read: the batch waits to
		// write one, with jobs done behind it.
		for (int held = 0; held < 32 * 1024;)
			if (::ioctl(out, FIONREAD, &held) != 0 || held < 32 * 1024)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
		::kill(pid, SIGINT);
		int status = 0;
		::waitpid(pid, &status, 0);
		::close(out);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
		const std::string err = test::read_file(dir.file("err")).value_or("");
		std::size_t counted = 0;
		ASSERT_EQ(std::sscanf(err.c_str(), "lumacut-batch: stopped by a signal after %zu job", &counted), 1) << err;
		const std::string log = test::read_file(dir.file("log")).value_or("");
		EXPECT_TRUE(log.ends_with('\n')) << "whole rows only";
		std::map<std::size_t, int> last; // each job's last row: its status, or -1 with a signal
		for (std::size_t at = log.find('\n') + 1, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
			std::size_t seq = 0;
			int status_of = -1, signal = -1;
			const std::string row = log.substr(at, end - at);
			ASSERT_EQ(std::sscanf(row.c_str(), "%zu\t:\t%*s\t%*s\t%*s\t%*s\t%d\t%d", &seq, &status_of, &signal), 3) << row;
			last[seq] = signal == 0 ? status_of : -1;
		}
		std::size_t succeeded = 0, first_to_do = 0;
		for (std::size_t seq = 1; seq <= lines.size(); ++seq) {
			const auto row = last.find(seq);
			if (row != last.end() && row->second == 0)
				++succeeded;
			else if (first_to_do == 0)
				first_to_do = seq;
		}
		EXPECT_EQ(succeeded, counted) << "each job counted is recorded as done, and no other";
		ASSERT_GT(first_to_do, 0u);
		EXPECT_TRUE(test::read_file(dir.file("left")).value_or("").starts_with(lines[first_to_do - 1]));
	}
}

// A list with no line ends costs no more than the longest job kept: that
// job prints the usage line, and the jobs after its line end run.
TEST(BatchStream, LineWithoutEndCostsLittle)
{
	test::TempDir dir;
	const BitmapLayout layout{.width = 5, .height = 4};
	const std::string in = dir.file("in.bmp");
	test::write_file(in, test::make_bitmap(layout));
	{
		// Written from here and let go, so the child forked to run the
		// batch does not start out holding it.
		std::string list(50 << 20, 'x');
		list += "\n" + in + "\t" + dir.file("after.csv") + "\ty\t0\n";
		test::write_file(dir.file("jobs"), list);
	}
	test::RunResult r = test::run_program(kBatch, {"-j", "2", dir.file("jobs")});
	EXPECT_EQ(r.out, "Usage : lumacut in.bmp line.csv 'x'(or 'y') n \n" + test::report(layout, in) + "cut y = 0 \n");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(test::read_file(dir.file("after.csv")), test::profile_text(test::row_of(layout, 0)));
#ifndef LUMACUT_SANITIZE // whose shadow memory makes resident memory meaningless
	EXPECT_LT(r.peak_rss_kib, 16 * 1024) << "the long line was held";
#endif
}

// A NUL-separated list that ends inside a job: that job prints the usage
// line, and the summary says how many fields were left over.
TEST(BatchStream, NulListEndingInsideAJobSaysSo)
{
	test::TempDir dir;
	const BitmapLayout layout{.width = 5, .height = 4};
	const std::string in = dir.file("in.bmp");
	test::write_file(in, test::make_bitmap(layout));
	std::string list = in + '\0' + dir.file("1.csv") + '\0' + "x" + '\0' + "0" + '\0' + in + '\0' + "x100" + '\0';
	test::RunResult r = test::run_program(kBatch, {"-0"},
		{.input = list, .unprivileged = false, .default_sigpipe = false, .merge_stderr = true});
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(r.out.ends_with("Usage : lumacut in.bmp line.csv 'x'(or 'y') n \n"
				    "lumacut-batch: 1 of 2 jobs failed: job 2; the job list ends inside a job: "
				    "2 fields left over\n"))
		<< r.out;
}

// A working folder reached through a link (the shell's logical $PWD), or
// through /proc/self/cwd: the paths name the same files, so the jobs run in
// order and the later job's profile stays, as with lumacut run in order.
TEST(BatchStream, WorkingFolderThroughALinkOrdersJobs)
{
	test::TempDir dir;
	std::filesystem::create_directory(dir.file("real"));
	std::filesystem::create_directory_symlink("real", dir.file("logical"));
	BitmapLayout big{.width = 2000, .height = 1500}, small{.width = 5, .height = 4};
	test::write_file(dir.file("big.bmp"), test::make_bitmap(big));
	test::write_file(dir.file("small.bmp"), test::make_bitmap(small));
	const std::string expected = test::profile_text(test::column_of(small, 1));
	for (const char *first : {"$PWD/p.csv", "/proc/self/cwd/p.csv"}) {
		for (bool existing : {false, true}) {
			SCOPED_TRACE(testing::Message() << first << (existing ? ", replacing" : ", new"));
			std::filesystem::remove(dir.file("real/p.csv"));
			if (existing)
				test::write_file(dir.file("real/p.csv"), std::string("old"));
			const std::string script = std::string("cd \"$1/logical\" && printf '%s\\t%s\\tx\\t1999\\n%s\\tp.csv\\tx\\t1\\n' "
								"\"$1/big.bmp\" \"") +
				first + "\" \"$1/small.bmp\" | \"$0\" -j 8 >/dev/null";
			test::RunResult r = test::run_program("/bin/sh", {"-c", script, kBatch, dir.path.string()});
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(test::read_file(dir.file("real/p.csv")), expected);
		}
	}
}

// Runs a program under `ulimit -n limit` (soft and hard).
test::RunResult run_limited(int limit, const std::string &program, const std::vector<std::string> &args)
{
	std::vector<std::string> all = {"-c", std::string("ulimit -n ").append(std::to_string(limit)).append(" && exec \"$0\" \"$@\""),
		program};
	all.insert(all.end(), args.begin(), args.end());
	return test::run_program("/bin/sh", all);
}

// At the fewest descriptors a lone lumacut needs, plus one for the list, the
// batch still runs every job, whatever -j asks: the default -j is 1 there,
// and a job refused a descriptor beside others runs again alone.
TEST(BatchStream, RunsEveryJobWithDescriptorsForLumacutAndTheList)
{
#ifdef LUMACUT_SANITIZE
	GTEST_SKIP() << "the sanitizers' runtime, loaded as a shared library, opens descriptors of its own";
#endif
	test::TempDir dir;
	const BitmapLayout layout{.width = 5, .height = 4};
	const std::string in = dir.file("in.bmp");
	test::write_file(in, test::make_bitmap(layout));
	int needs = 0;
	for (int limit = 3; limit < 32 && needs == 0; ++limit) {
		test::write_file(dir.file("old.csv"), std::string("old\n"));
		std::filesystem::remove(dir.file("new.csv"));
		if (run_limited(limit, kTool, {in, dir.file("new.csv"), "x", "1"}).status == 0 &&
			run_limited(limit, kTool, {in, dir.file("old.csv"), "x", "1"}).status == 0)
			needs = limit;
	}
	ASSERT_GT(needs, 0);
	const std::string profile = test::profile_text(test::column_of(layout, 1));
	auto name = [&](int i) { return dir.file(std::string("p").append(std::to_string(i)).append(".csv")); };
	std::string list;
	for (int i = 0; i < 24; ++i)
		list.append(in).append("\t").append(name(i)).append("\tx\t1\n");
	test::write_file(dir.file("jobs"), list);
	for (const std::vector<std::string> &threads : {std::vector<std::string>{}, {"-j", "16"}}) {
		SCOPED_TRACE(threads.empty() ? "default -j" : "-j 16");
		for (int i = 0; i < 24; i += 2)
			test::write_file(name(i), std::string("old\n"));
		for (int i = 1; i < 24; i += 2)
			std::filesystem::remove(name(i));
		std::vector<std::string> args = threads;
		args.push_back("-q");
		args.push_back(dir.file("jobs"));
		test::RunResult r = run_limited(needs + 1, kBatch, args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		for (int i = 0; i < 24; ++i)
			EXPECT_EQ(test::read_file(name(i)), profile) << i;
	}
	EXPECT_NE(run_limited(needs + 1, kBatch, {"--help"}).out.find("(1 here)"), std::string::npos)
		<< "a small ulimit -n lowers the default -j";
}

// On a terminal the batch shows how far it is, on standard error, drawn
// over itself and gone before the summary; into a pipe it shows nothing.
// The terminal is script(1)'s; the list pauses, so the line has time to be
// drawn at least once.
TEST(BatchStream, ProgressLineOnATerminalOnly)
{
	if (::access("/usr/bin/script", X_OK) != 0)
		GTEST_SKIP() << "no script(1) (util-linux)";
	test::TempDir dir;
	const BitmapLayout layout{.width = 5, .height = 4};
	const std::string in = dir.file("in.bmp");
	test::write_file(in, test::make_bitmap(layout));
	const std::string jobs = "j=0; while [ $j -lt 50 ]; do printf '%s\\t%s\\tx\\t9\\n' " + in + " " + dir.file("p.csv") +
		"; j=$((j+1)); [ $j = 25 ] && sleep 0.5; done";
	const std::string run = dir.file("run.sh");
	test::write_file(run, "(" + jobs + ") | " + kBatch + " -j 2 >/dev/null\n");
	test::RunResult r = test::run_program("/bin/sh", {"-c", "exec script -qec 'sh " + run + "' /dev/null"});
	EXPECT_NE(r.out.find("\rlumacut-batch: 25 jobs done, 25 failed"), std::string::npos) << r.out;
	const std::string summary = "lumacut-batch: 50 of 50 jobs failed: lines 1, 2, 3, 4, 5 and 45 more";
	ASSERT_NE(r.out.find(summary), std::string::npos) << r.out;
	// Erased before the summary: a carriage return, spaces over the line,
	// and a carriage return again.
	std::string before = r.out.substr(0, r.out.find(summary));
	ASSERT_TRUE(before.ends_with(" \r")) << before;
	before.pop_back();
	const std::size_t blank = before.find_last_not_of(' ');
	ASSERT_NE(blank, std::string::npos);
	EXPECT_EQ(before[blank], '\r');
	EXPECT_GE(before.size() - blank - 1, std::string("lumacut-batch: 25 jobs done, 25 failed").size());
	EXPECT_NE(r.out.find(summary + "\r\nlumacut-batch: 50 jobs done, 50 failed, in "), std::string::npos)
		<< "a run that showed the line ends with one of what happened";
	r = test::run_program("/bin/sh", {"-c", "(" + jobs + ") | " + kBatch + " -j 2 2>&1 >/dev/null"});
	EXPECT_EQ(r.out, summary + "\n") << "no progress line into a pipe";
	// Under -q with the output on the same terminal: the line makes way for
	// each failed job's output, and is drawn again only after it.
	test::write_file(run, "(" + jobs + ") | " + kBatch + " -q -j 2\n");
	r = test::run_program("/bin/sh", {"-c", "exec script -qec 'sh " + run + "' /dev/null"});
	const std::size_t drawn = r.out.find("\rlumacut-batch: 25 jobs done, 25 failed");
	ASSERT_NE(drawn, std::string::npos) << r.out;
	const std::size_t next = r.out.find("file name [", drawn);
	ASSERT_NE(next, std::string::npos) << r.out;
	const std::string between = r.out.substr(drawn, next - drawn);
	EXPECT_TRUE(between.ends_with(" \r")) << "erased before the output";
	EXPECT_EQ(between.find('\n'), std::string::npos);
}

} // namespace
} // namespace lumacut
