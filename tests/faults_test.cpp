// Faults at the file edge, end to end on POSIX: memory and file-size
// limits, a full disk, concurrent runs, signals, and profile paths that name
// standard output, FIFOs and links. Each checks the console, the status and
// what is left on disk: never a mixed, cut-off or lost profile file.
#include "bitmap_builder.hpp"
#include "expected_messages.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumacut {
namespace {

using test::BitmapLayout;

const std::string kProgram = LUMACUT_EXE;

test::RunResult run_shell(const std::string &script, const std::vector<std::string> &args = {},
	const test::RunOptions &options = {})
{
	std::vector<std::string> all = {"-c", script, kProgram};
	all.insert(all.end(), args.begin(), args.end());
	return test::run_program("/bin/sh", all, options);
}

class Faults : public testing::Test {
protected:
	test::TempDir dir;
	// A row of a million pixels: a profile of several MB, long enough to be
	// caught mid-write.
	BitmapLayout wide = BitmapLayout{.width = 1000000, .height = 1};
	std::string in = dir.file("wide.bmp");
	std::string out = dir.file("line.csv");
	std::string profile = test::profile_text(test::row_of(wide, 0));
	void SetUp() override
	{
		test::write_file(in, test::make_bitmap(wide));
		test::write_file(out, std::string("old\r\n"));
	}
	std::string cut_report() const { return test::report(wide, in) + "cut y = 0 \n"; }
};

#ifndef LUMACUT_SANITIZE
// Under any address-space limit at which the process starts, the run ends
// with a status of its own and at most one message; no exception, no
// std::terminate. (The sanitizers reserve terabytes of shadow memory.)
TEST_F(Faults, MemoryLimitEndsInAMessage)
{
	const std::string kNoMemory = "not enough memory for a profile of 1000000 values\n";
	for (int kib : {1500, 2000, 2600, 4000, 6000, 16000}) {
		SCOPED_TRACE(kib);
		test::RunResult r = run_shell("ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", {in, out, "y", "0"});
		ASSERT_EQ(r.signal, 0);
		ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
		if (r.status == 0) {
			EXPECT_EQ(r.out, cut_report());
			EXPECT_EQ(test::read_file(out), profile);
		} else {
			EXPECT_TRUE(r.out == cut_report() + kNoMemory || r.out == cut_report() + test::kReadError) << r.out;
			EXPECT_EQ(test::read_file(out), "old\r\n");
		}
		EXPECT_FALSE(test::temporaries_left(dir.path));
		test::write_file(out, std::string("old\r\n"));
	}
}
#endif

// Under a descriptor limit lumacut-batch does what lumacut does with the
// same limit: a job refused a descriptor while other jobs hold some waits
// for one of them to finish. (The sanitizers' runtime holds descriptors of
// its own.)
TEST_F(Faults, BatchUnderADescriptorLimitDoesWhatLumacutDoes)
{
#ifdef LUMACUT_SANITIZE
	GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
	const BitmapLayout small{.width = 40, .height = 30};
	const std::string bitmap = dir.file("small.bmp");
	test::write_file(bitmap, test::make_bitmap(small));
	for (int limit : {4, 5, 6}) {
		SCOPED_TRACE(limit);
		std::string jobs, expected;
		for (int i = 0; i < 8; ++i) {
			const std::string profile = dir.file(std::string("d").append(std::to_string(i)).append(".csv"));
			test::write_file(profile, std::string("old\r\n"));
			jobs.append(bitmap).append("\t").append(profile).append("\tx\t").append(std::to_string(i)).append("\n");
			test::RunResult one = run_shell("ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
				{bitmap, profile, "x", std::to_string(i)});
			ASSERT_EQ(one.status, 0) << one.out;
			expected += one.out;
			test::write_file(profile, std::string("old\r\n"));
		}
		test::RunResult all = test::run_program("/bin/sh",
			{"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" -j 4", LUMACUT_BATCH_EXE}, {.input = jobs});
		EXPECT_EQ(all.status, 0);
		EXPECT_EQ(all.out, expected);
		for (int i = 0; i < 8; ++i)
			EXPECT_EQ(test::read_file(dir.file(std::string("d").append(std::to_string(i)).append(".csv"))),
				test::profile_text(test::column_of(small, i)));
	}
}

#ifndef LUMACUT_SANITIZE
// Under an address-space limit with many threads (or one so tight that no
// thread can start), the batch's own memory (threads, buffers, job lists)
// never fails a job: it runs on fewer threads, a job short of memory for
// its profile runs again alone, and it never hangs or ends in
// std::terminate.
TEST_F(Faults, BatchUnderAMemoryLimitRunsEveryJob)
{
	const BitmapLayout photo{.width = 640, .height = 480};
	const std::string bitmap = dir.file("photo.bmp");
	test::write_file(bitmap, test::make_bitmap(photo));
	std::string jobs;
	for (int i = 0; i < 300; ++i)
		jobs.append(bitmap).append("\t").append(dir.file(std::string("m").append(std::to_string(i % 50)).append(".csv")))
			.append(i % 2 ? "\tx\t" : "\ty\t").append(std::to_string(i % 400)).append("\n");
	for (const char *limit : {"6000", "60000", "120000"}) {
		for (const char *threads : {"15", "64", "1024"}) {
			SCOPED_TRACE(testing::Message() << limit << " KiB, -j " << threads);
			// The hang guard (timeout's 124) stands outside the limit.
			test::RunResult r = test::run_program("/usr/bin/timeout",
				{"60", "/bin/sh", "-c",
					std::string("ulimit -v ") + limit + " && exec \"$0\" -j " + threads + " >/dev/null 2>&1",
					LUMACUT_BATCH_EXE},
				{.input = jobs});
			EXPECT_EQ(r.signal, 0);
			EXPECT_EQ(r.status, 0);
		}
	}
	for (int i = 0; i < 50; ++i) {
		const int last = 250 + i; // the last job to write m<i>.csv
		EXPECT_EQ(test::read_file(dir.file(std::string("m").append(std::to_string(i)).append(".csv"))),
			test::profile_text(last % 2 ? test::column_of(photo, last % 400) : test::row_of(photo, last % 400)));
	}
}
#endif

// Past the file-size limit a write fails with EFBIG; SIGXFSZ must not kill
// the run, and the old profile stays: replaced whole, or written in place
// (a profile with a second link) and given its old bytes back.
TEST_F(Faults, FileSizeLimitIsAWriteError)
{
	const std::string linked = dir.file("linked.csv");
	for (const std::string &target : {out, linked}) {
		SCOPED_TRACE(target);
		test::write_file(out, std::string("old\r\n"));
		if (target == linked)
			std::filesystem::create_hard_link(out, linked);
		test::RunResult r = run_shell("ulimit -f 8 && exec \"$0\" \"$@\"", {in, target, "y", "0"});
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, cut_report() + "cannot write profile file [" + target + "]: File too large\n");
		EXPECT_EQ(test::read_file(out), "old\r\n");
		EXPECT_FALSE(test::temporaries_left(dir.path));
	}
}

// A full disk: a 64 KiB tmpfs, which only root can mount. A profile that
// is replaced and one written in place (a second link) both keep the old
// bytes.
TEST_F(Faults, FullDiskKeepsTheOldProfile)
{
	std::string small = dir.file("small");
	std::filesystem::create_directory(small);
	if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "mounting a small tmpfs needs root";
	std::string target = small + "/line.csv";
	for (bool linked : {false, true}) {
		SCOPED_TRACE(linked ? "in place" : "replaced");
		test::write_file(target, std::string("old\r\n"));
		if (linked)
			std::filesystem::create_hard_link(target, small + "/linked.csv");
		test::RunResult r = test::run_program(kProgram, {in, target, "y", "0"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, cut_report() + "cannot write profile file [" + target + "]: No space left on device\n");
		EXPECT_EQ(test::read_file(target), "old\r\n");
		EXPECT_FALSE(test::temporaries_left(small));
	}
	std::filesystem::remove(small + "/linked.csv");
	// A profile that fits where the old one was is written there, as a
	// plain write writes it on a full disk.
	const BitmapLayout narrow{.width = 2000, .height = 1};
	const std::string narrow_in = dir.file("narrow.bmp");
	test::write_file(narrow_in, test::make_bitmap(narrow));
	test::write_file(target, std::string(40000, 'o'));
	const std::string page(4096, 'f');
	for (int i = 0;; ++i) {
		const int fill = ::open((small + "/fill" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
		const bool full = ::write(fill, page.data(), page.size()) != static_cast<ssize_t>(page.size());
		::close(fill);
		if (full)
			break;
	}
	test::RunResult r = test::run_program(kProgram, {narrow_in, target, "y", "0"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(target), test::profile_text(test::row_of(narrow, 0)));
	EXPECT_FALSE(test::temporaries_left(small));
	::umount(small.c_str());
}

// Two runs writing one profile at once leave one whole profile, never a mix.
TEST_F(Faults, ConcurrentRunsLeaveOneWholeProfile)
{
	BitmapLayout other = wide;
	other.pixel = [](int x, int) { return test::Pixel{static_cast<std::uint8_t>(x), 7, 200}; };
	std::string in2 = dir.file("other.bmp");
	test::write_file(in2, test::make_bitmap(other));
	const std::string profile2 = test::profile_text(test::row_of(other, 0));
	for (int attempt = 0; attempt < 10; ++attempt) {
		std::thread first([&] { test::run_program(kProgram, {in, out, "y", "0"}); });
		test::RunResult second = test::run_program(kProgram, {in2, out, "y", "0"});
		first.join();
		EXPECT_EQ(second.status, 0);
		std::optional<std::string> left = test::read_file(out);
		ASSERT_TRUE(left);
		EXPECT_TRUE(*left == profile || *left == profile2) << "attempt " << attempt << ": a mixed file of "
								   << left->size() << " bytes";
	}
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// Ten runs writing one profile in place (it has a second link) at once,
// while another program holds a whole-file record lock on it (lockf), still
// leave one run's whole profile: the runs exclude each other without
// waiting for that program.
TEST_F(Faults, ConcurrentRunsInPlaceUnderAForeignLockLeaveOneWholeProfile)
{
	BitmapLayout other = wide;
	other.pixel = [](int x, int) { return test::Pixel{static_cast<std::uint8_t>(x), 7, 200}; };
	const std::string in2 = dir.file("other.bmp");
	test::write_file(in2, test::make_bitmap(other));
	const std::string profile2 = test::profile_text(test::row_of(other, 0));
	std::filesystem::create_hard_link(out, dir.file("second.csv"));
	const int foreign = ::open(out.c_str(), O_RDWR);
	ASSERT_EQ(::lockf(foreign, F_LOCK, 0), 0);
	for (int round = 0; round < 3; ++round) {
		std::vector<std::thread> runs;
		for (int i = 0; i < 10; ++i)
			runs.emplace_back([&, i] { test::run_program(kProgram, {i % 2 ? in2 : in, out, "y", "0"}); });
		for (std::thread &run : runs)
			run.join();
		const std::optional<std::string> left = test::read_file(out);
		ASSERT_TRUE(left);
		EXPECT_TRUE(*left == profile || *left == profile2) << "round " << round << ": a mixed file of " << left->size()
								  << " bytes";
	}
	::close(foreign);
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// A signal ignored when the run starts (nohup, a background job) stays
// ignored: the run completes.
TEST_F(Faults, IgnoredSignalsStayIgnored)
{
	test::RunResult r = run_shell("trap '' TERM; \"$0\" \"$@\" & kill -TERM $!; wait $!", {in, out, "y", "0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(test::read_file(out), profile);
}

// A closed pipe on standard output ends the run as it ends cat: by SIGPIPE,
// before the profile is touched (the report is flushed before it is opened).
// The pipe's reader is gone before the run starts, so the first write meets
// it whatever the machine's load.
TEST_F(Faults, ClosedConsolePipeEndsTheRunBySigpipe)
{
	int console[2];
	ASSERT_EQ(::pipe(console), 0);
	::close(console[0]);
	pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(console[1], 1);
		std::signal(SIGPIPE, SIG_DFL);
		::execl(kProgram.c_str(), kProgram.c_str(), in.c_str(), out.c_str(), "y", "0", nullptr);
		::_exit(127);
	}
	::close(console[1]);
	int status = 0;
	::waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
	EXPECT_EQ(test::read_file(out), "old\r\n");
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// A FIFO profile whose reader goes away is that profile's write error, as
// any failed write is: the run does not die of SIGPIPE, and says so.
TEST_F(Faults, FifoWhoseReaderGoesIsAWriteError)
{
	const std::string fifo = dir.file("line.fifo");
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	std::thread reader([&] {
		int fd = ::open(fifo.c_str(), O_RDONLY);
		char first;
		[[maybe_unused]] ssize_t n = ::read(fd, &first, 1); // the writer has begun
		::close(fd);
	});
	test::RunResult r = test::run_program(kProgram, {in, fifo, "y", "0"},
		{.input = "", .unprivileged = false, .default_sigpipe = true});
	reader.join();
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, cut_report() + "cannot write profile file [" + fifo + "]: Broken pipe\n");
}

// With standard output closed, no file the run opens may become it: the
// report fails as on a closed descriptor, and every profile is exact.
TEST_F(Faults, ClosedStandardOutputNeverBecomesAProfile)
{
	const BitmapLayout small{.width = 40, .height = 30};
	const std::string bitmap = dir.file("small.bmp");
	test::write_file(bitmap, test::make_bitmap(small));
	// Built by appending: GCC 12 warns wrongly about "literal" + string.
	auto profile_of = [&](int i) { return dir.file(std::string("p").append(std::to_string(i)).append(".csv")); };
	std::string jobs;
	for (int i = 0; i < 200; ++i)
		jobs.append(bitmap).append("\t").append(profile_of(i)).append("\tx\t").append(std::to_string(i % 40)).append("\n");
	test::write_file(dir.file("jobs"), jobs);
	test::RunResult r = test::run_program("/bin/sh", {"-c", "exec \"$0\" -j 7 \"$1\" 2>&1 >&-", LUMACUT_BATCH_EXE, dir.file("jobs")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "lumacut-batch: cannot write to standard output: Bad file descriptor\n");
	for (int i = 0; i < 200; ++i)
		ASSERT_EQ(test::read_file(profile_of(i)),
			test::profile_text(test::column_of(small, i % 40)))
			<< i;
	r = test::run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" \"$2\" x 3 2>&1 >&-", kProgram, bitmap, dir.file("one.csv")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "lumacut: cannot write to standard output: Bad file descriptor\n");
	EXPECT_EQ(test::read_file(dir.file("one.csv")), test::profile_text(test::column_of(small, 3)));
}

// A standard descriptor closed at start gets a stand-in of its own; a
// path through it names nothing, as it would for a plain open. In
// lumacut-batch, so does a path through the job list's descriptor. Used as
// a folder on the way, the list is what the kernel says it is: no folder.
TEST_F(Faults, ClosedOrOwnDescriptorsNameNothing)
{
	const BitmapLayout small{.width = 4, .height = 2};
	const std::string bitmap = dir.file("small.bmp");
	test::write_file(bitmap, test::make_bitmap(small));
	const std::string report = test::report(small, bitmap) + "cut x = 0 \n";
	for (const auto &[path, close] : {std::pair{"/dev/stdin", "<&-"}, {"/dev/stderr", "2>&-"}, {"/proc/self/fd/0", "<&-"}}) {
		SCOPED_TRACE(path);
		test::RunResult r = run_shell(std::string("exec \"$0\" \"$1\" \"$2\" x 0 ") + close, {bitmap, path});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, report + "cannot create profile file [" + path + "]: No such file or directory\n");
	}
	test::RunResult r = run_shell("exec \"$0\" /dev/stdin \"$1\" x 0 <&-", {out});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "file name [/dev/stdin]\n" + test::kReadError);
	EXPECT_EQ(test::read_file(out), "old\r\n");
	r = run_shell("exec \"$0\" \"$1\" /dev/stdin x 0 <&- >/dev/null", {bitmap});
	EXPECT_EQ(r.status, 1) << "standard output on the null device is no way through";

	// The list is the batch's descriptor 3, as a file and as a folder on
	// the way, directly or through a link.
	ASSERT_EQ(::symlink("/dev/fd/3", dir.file("via").c_str()), 0);
	const std::pair<std::string, std::string> through[] = {{"/dev/fd/3", "No such file or directory"},
		{"/dev/fd/3/p.csv", "Not a directory"}, {dir.file("via/p.csv"), "Not a directory"}};
	std::string list, expected;
	for (const auto &[path, reason] : through) {
		list += bitmap + "\t" + path + "\tx\t0\n";
		expected += report + "cannot create profile file [" + path + "]: " + reason + "\n";
	}
	list += bitmap + "\t" + out + "\tx\t0\n";
	test::write_file(dir.file("jobs"), list);
	r = test::run_program(LUMACUT_BATCH_EXE, {dir.file("jobs")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, expected + report);
	EXPECT_EQ(test::read_file(dir.file("jobs")), list);
	EXPECT_EQ(test::read_file(out), test::profile_text(test::column_of(small, 0)));

	// Through another thread's folder, from a job on a worker thread; and
	// a list on standard input.
	const std::string batch = LUMACUT_BATCH_EXE;
	r = test::run_program("/bin/sh", {"-c", "printf '%s\\t/proc/%s/task/%s/fd/3\\tx\\t0\\n' \"$2\" $$ $$ >\"$1\"; exec \"$0\" -j 2 \"$1\"",
						 batch, dir.file("jobs"), bitmap});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("/fd/3]: No such file or directory\n"), std::string::npos) << r.out;
	EXPECT_TRUE(test::read_file(dir.file("jobs")).value_or("").starts_with(bitmap + "\t/proc/")) << "the list is as it was";
	const std::string from_input = bitmap + "\t/dev/stdin\tx\t0\n";
	test::write_file(dir.file("jobs"), from_input);
	r = test::run_program("/bin/sh", {"-c", "exec \"$0\" <\"$1\"", batch, dir.file("jobs")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, report + "cannot create profile file [/dev/stdin]: No such file or directory\n");
	EXPECT_EQ(test::read_file(dir.file("jobs")), from_input);
	// A list that is a bitmap too, whose pixels hold a job cutting it into
	// standard input: refused as a bitmap before any job runs.
	const std::string both = dir.file("both.bmp"), line = "\n" + both + "\t/dev/stdin\tx\t0\n";
	BitmapLayout holding{.width = static_cast<std::int32_t>((line.size() + 2) / 3), .height = 1};
	std::vector<std::uint8_t> bytes = test::make_bitmap(holding);
	std::copy(line.begin(), line.end(), bytes.begin() + 54);
	test::write_file(both, bytes);
	r = test::run_program("/bin/sh", {"-c", "exec \"$0\" <\"$1\" 2>&1", batch, both});
	EXPECT_EQ(r.out, "lumacut-batch: job list [-] is a bitmap, not a list of jobs\n");
	EXPECT_EQ(r.status, 2);
	r = test::run_program("/bin/sh", {"-c", "printf '%s\\t/dev/stdin\\tx\\t0\\n' \"$1\" | exec \"$0\" /dev/stdin", batch, bitmap});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, report + "cannot create profile file [/dev/stdin]: No such file or directory\n")
		<< "a list read from standard input's pipe by another name";

	// A descriptor the caller passed is the job's, at any number (bash:
	// dash redirects descriptors up to 9 only).
	test::write_file(dir.file("jobs"), bitmap + "\t/dev/fd/900\tx\t0\n");
	r = test::run_program("/bin/bash", {"-c", "exec 900>\"$2\"; ulimit -n 512; exec \"$0\" \"$1\"", batch, dir.file("jobs"),
						 dir.file("passed.csv")});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(dir.file("passed.csv")), test::profile_text(test::column_of(small, 0)));
}

// Where a folder tells case apart, scan.bmp and SCAN.bmp are two files
// even when their sizes and times agree (files touched together, on a file
// system that keeps whole seconds), and when a third spelling, SCAN.BMP,
// links to one of them.
TEST_F(Faults, NamesThatDifferInCaseAreTwoFilesWhereCaseCounts)
{
	BitmapLayout first{.width = 5, .height = 4}, second = first;
	second.pixel = [](int x, int y) { return test::Pixel{static_cast<std::uint8_t>(9 * x), static_cast<std::uint8_t>(y), 40}; };
	const std::string lower = dir.file("scan.bmp"), upper = dir.file("SCAN.bmp");
	test::write_file(lower, test::make_bitmap(first));
	test::write_file(upper, test::make_bitmap(second));
	const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
	::utimensat(AT_FDCWD, lower.c_str(), times, 0);
	::utimensat(AT_FDCWD, upper.c_str(), times, 0);
	struct stat a {}, b {};
	::stat(lower.c_str(), &a);
	::stat(upper.c_str(), &b);
	if (a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec)
		GTEST_SKIP() << "the two files did not get one change time";
	if (a.st_ino == b.st_ino)
		GTEST_SKIP() << "this folder ignores case";
	ASSERT_EQ(::symlink("scan.bmp", dir.file("SCAN.BMP").c_str()), 0);
	test::RunResult r = test::run_program(kProgram, {lower, upper, "x", "1"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(upper), test::profile_text(test::column_of(first, 1)));
}

// /dev/stdout redirected to a file: the profile follows the report through
// the console stream instead of overwriting its start.
TEST_F(Faults, ProfileOnRedirectedStandardOutputFollowsTheReport)
{
	std::string console = dir.file("console.txt");
	test::RunResult r = run_shell("exec \"$0\" \"$1\" /dev/stdout y 0 > \"$2\"", {in, console});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(test::read_file(console), cut_report() + profile);
	r = test::run_program(kProgram, {in, "/dev/stdout", "y", "0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, cut_report() + profile) << "through a pipe too";
}

// Many jobs whose profile is standard output's file, at a descriptor limit
// so low that their opens are refused now and then: each profile follows
// its job's report, and no job's open ever writes the file from its start.
// (Which open is refused depends on the threads; replace_test's
// StandardOutputsFileIsOpenedOnce decides it through the system calls.)
TEST_F(Faults, BatchProfilesOnStandardOutputUnderADescriptorLimitFollowTheReports)
{
#ifdef LUMACUT_SANITIZE
	GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
	const BitmapLayout small{.width = 5, .height = 40};
	const std::string bitmap = dir.file("small.bmp"), console = dir.file("console.txt");
	test::write_file(bitmap, test::make_bitmap(small));
	const std::string report = test::report(small, bitmap);
	std::string jobs, expected;
	for (int i = 0; i < 2000; ++i) {
		const std::string x = std::to_string(i % 5);
		const bool to_console = i % 3 == 0;
		const std::string profile = to_console ? std::string("/dev/stdout") : dir.file(std::string("p").append(x).append(std::to_string(i)));
		jobs.append(bitmap).append("\t").append(profile).append("\tx\t").append(x).append("\n");
		expected.append(report).append("cut x = ").append(x).append(" \n");
		if (to_console)
			expected.append(test::profile_text(test::column_of(small, i % 5)));
	}
	test::write_file(dir.file("jobs"), jobs);
	test::RunResult r = test::run_program("/bin/sh",
		{"-c", "ulimit -n 16 && exec \"$0\" -j 64 \"$1\" >\"$2\"", LUMACUT_BATCH_EXE, dir.file("jobs"), console});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(console), expected);
}

// A FIFO nobody reads yet: the open waits, and the report shows meanwhile.
TEST_F(Faults, ReportShowsWhileAFifoProfileWaitsForItsReader)
{
	std::string fifo = dir.file("line.fifo");
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	int out_pipe[2];
	ASSERT_EQ(::pipe(out_pipe), 0);
	pid_t pid = ::fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		::dup2(out_pipe[1], 1);
		::close(out_pipe[0]);
		::execl(kProgram.c_str(), kProgram.c_str(), in.c_str(), fifo.c_str(), "y", "0", nullptr);
		::_exit(127);
	}
	::close(out_pipe[1]);
	const std::string expected = cut_report();
	std::string shown;
	char buf[4096];
	while (shown.size() < expected.size()) {
		ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
		if (n <= 0)
			break;
		shown.append(buf, static_cast<std::size_t>(n));
	}
	EXPECT_EQ(shown, expected) << "the report arrives before anybody opens the FIFO";
	std::optional<std::string> received = test::read_file(fifo);
	int status = 0;
	::waitpid(pid, &status, 0);
	::close(out_pipe[0]);
	EXPECT_EQ(received, profile);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What a replace keeps: a replaced file's mode, a link (its target is
// replaced), a second hard link (written in place, so both names see it);
// a new file gets what a plain create gives.
class ProfileTargets : public testing::Test {
protected:
	test::TempDir dir;
	BitmapLayout layout = BitmapLayout{.width = 6, .height = 3};
	std::string in = dir.file("in.bmp");
	std::string profile = test::profile_text(test::column_of(layout, 1));
	void SetUp() override { test::write_file(in, test::make_bitmap(layout)); }
	int cut_to(const std::string &path) { return test::run_program(kProgram, {in, path, "x", "1"}).status; }
};

unsigned mode_of(const std::string &path)
{
	struct stat st {};
	::lstat(path.c_str(), &st);
	return st.st_mode & 07777;
}

TEST_F(ProfileTargets, ReplacedFileKeepsItsModeAndNewFileFollowsTheUmask)
{
	std::string kept = dir.file("kept.csv");
	test::write_file(kept, std::string("old"));
	::chmod(kept.c_str(), 0640);
	EXPECT_EQ(cut_to(kept), 0);
	EXPECT_EQ(mode_of(kept), 0640u);
	EXPECT_EQ(test::read_file(kept), profile);

	std::string fresh = dir.file("fresh.csv");
	test::RunResult r = run_shell("umask 027 && exec \"$0\" \"$@\"", {in, fresh, "x", "1"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(mode_of(fresh), 0640u) << "0666 less the umask";
}

TEST_F(ProfileTargets, LinksStayLinks)
{
	std::string target = dir.file("target.csv"), link = dir.file("link.csv");
	test::write_file(target, std::string("old"));
	std::filesystem::create_symlink("target.csv", link);
	EXPECT_EQ(cut_to(link), 0);
	EXPECT_TRUE(std::filesystem::is_symlink(link));
	EXPECT_EQ(test::read_file(target), profile);

	std::string dangling = dir.file("dangling.csv");
	std::filesystem::create_symlink("made.csv", dangling);
	EXPECT_EQ(cut_to(dangling), 0);
	EXPECT_TRUE(std::filesystem::is_symlink(dangling));
	EXPECT_EQ(test::read_file(dir.file("made.csv")), profile);

	std::string first = dir.file("first.csv"), second = dir.file("second.csv");
	test::write_file(first, std::string("old"));
	std::filesystem::create_hard_link(first, second);
	EXPECT_EQ(cut_to(second), 0);
	EXPECT_EQ(test::read_file(first), profile) << "both names of the file see the new profile";
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// A folder that refuses new files still lets an existing, writable profile
// be written, in place as before.
TEST_F(ProfileTargets, ReadOnlyFolderFallsBackToWritingInPlace)
{
	std::string folder = dir.file("locked");
	std::filesystem::create_directory(folder);
	std::string target = folder + "/line.csv";
	test::write_file(target, std::string("old"));
	::chmod(target.c_str(), 0666);
	::chmod(folder.c_str(), 0555);
	std::string copy = dir.file("lumacut-copy"); // the unprivileged user may not reach the build folder
	std::filesystem::copy_file(kProgram, copy);
	::chmod(copy.c_str(), 0755);
	::chmod(dir.path.c_str(), 0755);
	test::RunResult r = test::run_program(copy, {in, target, "x", "1"}, {.input = "", .unprivileged = true});
	::chmod(folder.c_str(), 0755);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(target), profile);
}

// On a terminal whose locale is UTF-8 the Japanese messages come in UTF-8;
// on any other terminal, and whenever the output is a file or a pipe, they
// stay the Shift_JIS bytes scripts have always seen. The terminal is a
// pseudo-terminal made by script(1).
TEST(Terminal, JapaneseMessagesReadOnAUtf8Terminal)
{
	if (::access("/usr/bin/script", X_OK) != 0)
		GTEST_SKIP() << "no script(1) (util-linux)";
	test::TempDir dir;
	const std::string missing = dir.file("missing.bmp"), out = dir.file("line.csv");
	const std::string expected_prefix = "file name [" + missing + "]\n";
	struct Row {
		const char *locale; // LC_ALL, LC_CTYPE, LANG
		bool terminal;
		std::string message;
	};
	const Row rows[] = {
		{"LANG=C.UTF-8", true, test::kReadErrorUtf8},
		{"LANG=ja_JP.utf8", true, test::kReadErrorUtf8},
		{"LANG=C.UTF-8 LC_CTYPE=C", true, test::kReadError},
		{"LANG=C LC_ALL=en_US.UTF-8", true, test::kReadErrorUtf8},
		{"LANG=C", true, test::kReadError},
		{"LANG=C.UTF-8", false, test::kReadError},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(testing::Message() << row.locale << (row.terminal ? " on a terminal" : " into a pipe"));
		// script(1) runs the command through $SHELL; the temporary paths
		// need no quoting.
		std::string command = kProgram + " " + missing + " " + out + " x 0";
		std::string script = std::string("unset LC_ALL LC_CTYPE LANG; export SHELL=/bin/sh ") + row.locale + "; " +
			(row.terminal ? "exec script -qec '" + command + "' /dev/null" : "exec " + command);
		test::RunResult r = test::run_program("/bin/sh", {"-c", script});
		std::string shown = r.out;
		shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end()); // the terminal's CR LF
		EXPECT_EQ(shown, expected_prefix + row.message);
	}
}

} // namespace
} // namespace lumacut
