// lumacut-batch against lumacut: each job list runs once as one lumacut
// process per job, in order, and once through lumacut-batch, in a fresh copy
// of the same folder; console bytes, status and every file left must match.
#include "bitmap_builder.hpp"
#include "expected_messages.hpp"
#include "files.hpp"
#include "app/batch/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace lumacut {
namespace {

using test::BitmapLayout;

const std::string kTool = test::program_path(LUMACUT_EXE);
const std::string kBatch = test::program_path(LUMACUT_BATCH_EXE);
#ifdef _WIN32
// What the batch writes for a later run is UTF-8 on Windows, and says so.
const std::string kTextMark = "\xEF\xBB\xBF";
#else
const std::string kTextMark;
#endif

using Fields = std::vector<std::string>; // {dir} stands for the job folder
using Snapshot = std::map<std::string, std::string>;

std::string expand(std::string text, const std::string &dir)
{
	for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
		text.replace(at, 5, dir);
	return text;
}

// The job folder: bitmaps good and bad, a profile from before, and (where
// links can be made) a folder reached by a link, link -> real. A bitmap
// big enough that cutting it takes a while is made only for lists that use
// it.
void populate(const test::TempDir &dir, const std::vector<Fields> &jobs)
{
	BitmapLayout eight = BitmapLayout{.width = 4, .height = 4};
	eight.bit_count = 8;
	test::write_file(dir.file("a.bmp"), test::make_bitmap(BitmapLayout{.width = 9, .height = 4}));
	test::write_file(dir.file("b.bmp"), test::make_bitmap(BitmapLayout{.width = 6, .height = -3}));
	test::write_file(dir.file("eight.bmp"), test::make_bitmap(eight));
	test::write_file(dir.file("short.bmp"), std::string("BM\x10\x00"));
	test::write_file(dir.file("kept.csv"), std::string("kept\r\n"));
	std::filesystem::create_directory(dir.file("real"));
#ifndef _WIN32
	std::filesystem::create_directory_symlink("real", dir.file("link"));
#endif
	for (const Fields &job : jobs)
		if (!job.empty() && job[0].ends_with("big.bmp") && !std::filesystem::exists(dir.file("big.bmp"))) {
			BitmapLayout big{.width = 2000, .height = 1500};
			big.pixel = [](int x, int y) { return test::Pixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9}; };
			test::write_file(dir.file("big.bmp"), test::make_bitmap(big));
		}
}

// Every regular file below the folder, by its path from there (links to
// folders are not followed, so a file is seen once).
Snapshot snapshot(const test::TempDir &dir)
{
	Snapshot files;
	for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path))
		if (entry.is_regular_file() && !entry.is_symlink() && entry.path().filename() != "jobs" &&
			entry.path().filename() != "big.bmp")
			files[std::filesystem::relative(entry.path(), dir.path).generic_string()] =
				test::read_file(entry.path().string()).value_or("");
	return files;
}

struct Outcome {
	std::string console;
	int status;
	Snapshot files;
	std::string failed_console; // what -q prints: the failed jobs' output
	std::string tagged_console; // what --tag prints: each line after its job's line number
};

// Each line of a job's output after its number and a TAB, the last line
// ended.
std::string tagged(std::size_t number, const std::string &text)
{
	std::string out;
	for (std::size_t at = 0; at < text.size();) {
		std::size_t end = text.find('\n', at);
		out += std::to_string(number) + "\t" + text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
		if (end == std::string::npos)
			out += test::console("\n");
		at = end == std::string::npos ? text.size() : end + 1;
	}
	return out;
}

std::string with_dir_token(std::string text, const std::string &dir)
{
	for (std::size_t at; (at = text.find(dir)) != std::string::npos;)
		text.replace(at, dir.size(), "{dir}");
	return text;
}

Outcome one_process_per_job(const std::vector<Fields> &jobs)
{
	test::TempDir dir;
	populate(dir, jobs);
	Outcome o{"", 0, {}, "", ""};
	std::size_t line = 0;
	for (const Fields &job : jobs) {
		++line;
		if (job == Fields{""} || job == Fields{"\r"})
			continue; // a blank line of the list is no job
		Fields args;
		for (const std::string &f : job)
			args.push_back(expand(f, dir.path.string()));
		test::RunResult r = test::run_program(kTool, args);
		o.console += r.out;
		o.tagged_console += tagged(line, r.out);
		if (r.status != 0)
			o.failed_console += r.out;
		o.status = std::max(o.status, r.status);
	}
	// Paths differ between the two folders: compare them as {dir}.
	o.console = with_dir_token(o.console, dir.path.string());
	o.failed_console = with_dir_token(o.failed_console, dir.path.string());
	o.tagged_console = with_dir_token(o.tagged_console, dir.path.string());
	o.files = snapshot(dir);
	return o;
}

std::string job_list(const std::vector<Fields> &jobs, const std::string &dir, bool nul, bool final_newline)
{
	std::string list;
	for (const Fields &job : jobs) {
		for (std::size_t i = 0; i < job.size(); ++i) {
			list += expand(job[i], dir);
			if (nul)
				list += '\0';
			else if (i + 1 < job.size())
				list += '\t';
		}
		if (!nul)
			list += '\n';
	}
	if (!nul && !final_newline && !list.empty())
		list.pop_back();
	return list;
}

Outcome one_batch(const std::vector<Fields> &jobs, const Fields &options, bool nul = false,
	bool final_newline = true)
{
	test::TempDir dir;
	populate(dir, jobs);
	std::string list = dir.file("jobs");
	test::write_file(list, job_list(jobs, dir.path.string(), nul, final_newline));
	Fields args = options;
	if (nul)
		args.push_back("-0");
	args.push_back(list);
	test::RunResult r = test::run_program(kBatch, args);
	return {with_dir_token(r.out, dir.path.string()), r.status, snapshot(dir), "", ""};
}

struct Case {
	const char *name;
	std::vector<Fields> jobs;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

std::vector<Case> cases()
{
	std::vector<Fields> many;
	for (int i = 0; i < 40; ++i)
		many.push_back({"{dir}/" + std::string(i % 2 ? "a.bmp" : "b.bmp"), "{dir}/p" + std::to_string(i % 13) + ".csv",
			i % 3 ? "x" : "y", std::to_string(i % 3)});
	std::vector<Case> all = {
		{"good_cuts", {{"{dir}/a.bmp", "{dir}/a-x.csv", "x", "8"}, {"{dir}/a.bmp", "{dir}/a-y.csv", "y", "0"},
				      {"{dir}/b.bmp", "{dir}/b-x.csv", "xray", " 2"}, {"{dir}/b.bmp", "{dir}/b-z.csv", "z", "0"},
				      {"{dir}/a.bmp", "{dir}/kept.csv", "y", "3"}}},
		{"every_failure", {{"{dir}/none.bmp", "{dir}/1.csv", "x", "0"}, {"{dir}/kept.csv", "{dir}/2.csv", "x", "0"},
					  {"{dir}/short.bmp", "{dir}/3.csv", "x", "0"}, {"{dir}/eight.bmp", "{dir}/4.csv", "x", "0"},
					  {"{dir}/a.bmp", "{dir}/5.csv", "x", "9"}, {"{dir}/a.bmp", "{dir}/5.csv", "y", "-1"},
					  {"{dir}/a.bmp", "{dir}/no/6.csv", "x", "0"}, {"{dir}/a.bmp", "{dir}/a.bmp", "x", "0"},
					  {"{dir}/a.bmp", "{dir}/kept.csv", "x", "99"}}},
		{"usage_lines_and_blank_lines", {{"{dir}/a.bmp", "{dir}/1.csv", "x"}, {""},
						{"{dir}/a.bmp", "{dir}/2.csv", "x", "0", "extra"}, {"\r"}, {"", ""},
						{"{dir}/a.bmp", "{dir}/3.csv", "x", "1"}}},
		{"same_profile_twice", {{"{dir}/a.bmp", "{dir}/same.csv", "x", "0"}, {"{dir}/b.bmp", "{dir}/same.csv", "y", "1"}}},
		{"one_jobs_profile_is_the_next_ones_input", {{"{dir}/a.bmp", "{dir}/made.bmp", "x", "0"},
								    {"{dir}/made.bmp", "{dir}/3.csv", "x", "0"},
								    {"{dir}/b.bmp", "{dir}/made.bmp", "y", "0"}}},
		{"many_jobs_sharing_profiles", many},
		// One name of a file that does not exist yet, another that the
		// kernel resolves to the same folder: job 2 reads what job 1 made
		// (and, made by a profile, refuses it as no bitmap).
		{"profile_then_input_through_a_folder_link", {{"{dir}/big.bmp", "{dir}/link/q.csv", "x", "1999"},
								     {"{dir}/real/q.csv", "{dir}/2.csv", "x", "0"}}},
		{"one_new_file_by_two_names", {{"{dir}/big.bmp", "{dir}/link/w.csv", "x", "7"},
						      {"{dir}/a.bmp", "{dir}/real/w.csv", "y", "1"}}},
		{"dotted_names_of_one_folder", {{"{dir}/big.bmp", "{dir}/real/../real/d.csv", "x", "3"},
						       {"{dir}/a.bmp", "{dir}/real/./d.csv", "x", "2"}}},
		// On a folder that ignores case (Windows) these name one file.
		{"names_in_another_case", {{"{dir}/big.bmp", "{dir}/Case.csv", "x", "11"}, {"{dir}/a.bmp", "{dir}/case.CSV", "x", "1"}}},
	};
#ifdef _WIN32
	// No links without privileges there.
	std::erase_if(all, [](const Case &c) {
		return std::any_of(c.jobs.begin(), c.jobs.end(), [](const Fields &f) {
			return std::any_of(f.begin(), f.end(), [](const std::string &x) { return x.find("/link/") != std::string::npos; });
		});
	});
#endif
	return all;
}

class Batch : public testing::TestWithParam<Case> {};

TEST_P(Batch, EqualsOneLumacutPerJob)
{
	const Case &c = GetParam();
	Outcome expected = one_process_per_job(c.jobs);
	for (const Fields &options : {Fields{"-j", "1"}, Fields{"-j", "8"}, Fields{"-j2"}}) {
		SCOPED_TRACE(options.back());
		Outcome got = one_batch(c.jobs, options);
		EXPECT_EQ(got.console, expected.console);
		EXPECT_EQ(got.status, expected.status);
		EXPECT_EQ(got.files, expected.files);
	}
	Outcome tags = one_batch(c.jobs, {"--tag", "-j", "8"});
	EXPECT_EQ(tags.console, expected.tagged_console) << "--tag";
	EXPECT_EQ(tags.files, expected.files) << "--tag";
	Outcome quiet = one_batch(c.jobs, {"-q", "-j", "8"});
	EXPECT_EQ(quiet.console, expected.failed_console) << "-q: the failed jobs' output only";
	EXPECT_EQ(quiet.status, expected.status) << "-q";
	EXPECT_EQ(quiet.files, expected.files) << "-q";
	bool usage = std::any_of(c.jobs.begin(), c.jobs.end(), [](const Fields &f) { return f.size() != 4; });
	if (!usage) { // a NUL-separated list has no lines of other lengths to tell apart
		Outcome nul = one_batch(c.jobs, {"-j", "4"}, true);
		EXPECT_EQ(nul.console, expected.console) << "-0";
		EXPECT_EQ(nul.files, expected.files) << "-0";
	}
	Outcome unterminated = one_batch(c.jobs, {"-j", "4"}, false, false);
	EXPECT_EQ(unterminated.console, expected.console) << "no final line feed";
	EXPECT_EQ(unterminated.files, expected.files) << "no final line feed";
}

INSTANTIATE_TEST_SUITE_P(Table, Batch, testing::ValuesIn(cases()),
	[](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(BatchFaults, EmptyListsUnreadableListsAndBadOptions)
{
	test::TempDir dir;
	std::string empty = dir.file("empty");
	test::write_file(empty, std::string());
	test::RunResult r = test::run_program(kBatch, {empty});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	r = test::run_program(kBatch, {"-j", "3"}, {.input = ""});
	EXPECT_EQ(r.status, 0) << "an empty list on standard input";
	EXPECT_EQ(r.out, "");
	r = test::run_program(kBatch, {"-j", "0003", "--", "-"}, {.input = ""});
	EXPECT_EQ(r.status, 0) << "leading zeros, and - after --";
	EXPECT_EQ(r.out, "");
	for (const Fields &bundled : {Fields{"-qj", "4"}, Fields{"-qj4"}, Fields{"-q0"}, Fields{"-j", "0"}, Fields{"-0qj0"}}) {
		r = test::run_program(kBatch, bundled, {.input = ""});
		EXPECT_EQ(r.status, 0) << bundled.front();
	}

	const test::RunOptions merged{.input = "", .unprivileged = false, .default_sigpipe = false, .merge_stderr = true};
	std::string missing = dir.file("missing");
	r = test::run_program(kBatch, {missing}, merged);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, test::console("lumacut-batch: cannot read job list [" + missing + "]: No such file or directory\n"));
	r = test::run_program(kBatch, {"--", "-q"}, merged);
	EXPECT_EQ(r.status, 2) << "-- ends the options";
	EXPECT_EQ(r.out, test::console("lumacut-batch: cannot read job list [-q]: No such file or directory\n"));
#ifndef _WIN32
	// A folder opens, and its first read says why it is no list.
	r = test::run_program(kBatch, {dir.path.string()}, merged);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "lumacut-batch: cannot read job list [" + dir.path.string() + "]: Is a directory\n");
#endif

	// What is wrong goes to standard error, with the usage line.
	const std::string usage = "Usage : lumacut-batch [-j N] [-0q] [--tag] [--halt [FORM]] [--dry-run] [JOBS] \n"
				  "        lumacut-batch --cut x|y n [--out TEMPLATE] [OPTION]... [BITMAP]... \n"
				  "        lumacut-batch --joblog FILE --resume[-failed] [OPTION]... [JOBS] \n";
	struct Row {
		Fields args;
		std::string says;
	};
	for (const Row &row : {Row{{"-j"}, "-j wants N, +N, -N or N% with N from 0 to 1024"},
		     Row{{"-qj"}, "-j wants N, +N, -N or N% with N from 0 to 1024"},
		     Row{{"-j", "abc"}, "-j wants N, +N, -N or N% with N from 0 to 1024, not 'abc'"},
		     Row{{"-j1025"}, "-j wants N, +N, -N or N% with N from 0 to 1024, not '1025'"},
		     Row{{"-j", "99999999999"}, "-j wants N, +N, -N or N% with N from 0 to 1024, not '99999999999'"},
		     Row{{"-x"}, "unknown option '-x'"}, Row{{"-qx"}, "unknown option '-x' in '-qx'"},
		     Row{{"--tags"}, "unknown option '--tags'"}, Row{{"--", "a", "b"}, "one job list at most, not also 'b'"},
		     Row{{empty, empty}, "one job list at most, not also '" + empty + "'"},
		     Row{{"--cut", "x"}, "--cut wants a value"}, Row{{"--out", "{}.csv", "a.bmp"}, "--out names the profiles of --cut"},
		     Row{{empty, "--cut", "x", "1"}, "with --cut every operand is a bitmap: '" + empty + "' is before it"},
		     Row{{"--cut", "x", "1", "--out", "p.csv", "a.bmp"},
			     "--out 'p.csv' holds no replacement string such as {.}: every job would write one file"}}) {
		SCOPED_TRACE(row.args.front());
		r = test::run_program(kBatch, row.args, merged);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, test::console("lumacut-batch: " + row.says + "\n" + usage));
		r = test::run_program(kBatch, row.args);
		EXPECT_EQ(r.out, "") << "nothing on standard output";
	}
}

// A bitmap or a NUL-bearing file given as the list runs no job: one line
// says what it is.
TEST(BatchFaults, ListThatIsNoListIsRefused)
{
	test::TempDir dir;
	populate(dir, {});
	const test::RunOptions merged{.input = "", .unprivileged = false, .default_sigpipe = false, .merge_stderr = true};
	const std::string a = dir.file("a.bmp");
	test::RunResult r = test::run_program(kBatch, {a}, merged);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, test::console("lumacut-batch: job list [" + a + "] is a bitmap, not a list of jobs\n"));
	std::string utf16;
	for (char c : a + "\t" + dir.file("p.csv") + "\tx\t1\n")
		utf16 += std::string{c, '\0'};
	struct Row {
		std::string list;
		std::string says;
	};
	for (const Row &row : {Row{utf16, "is UTF-16 text: write the list as bytes, as find and printf do"},
		     Row{a + '\0' + dir.file("p.csv") + '\0' + "x" + '\0' + "1" + '\0',
			     "holds NUL bytes: if they separate the fields, say -0"}}) {
		r = test::run_program(kBatch, {}, {.input = row.list, .unprivileged = false, .default_sigpipe = false, .merge_stderr = true});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, test::console("lumacut-batch: job list [-] " + row.says + "\n"));
		EXPECT_FALSE(std::filesystem::exists(dir.file("p.csv")));
	}
}

// -h and --help: the usage line and one line an option, on standard output,
// none wider than 80 columns; --version names the version.
TEST(BatchFaults, HelpSaysEveryOptionAndVersionItsVersion)
{
	for (const char *help : {"-h", "--help"}) {
		test::RunResult r = test::run_program(kBatch, {help});
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(r.out.starts_with(test::console("Usage : lumacut-batch [-j N] [-0q] [--tag] [--halt [FORM]] [--dry-run] [JOBS] \n")));
		for (const char *line : {"\n  -j N ", "\n  -0 ", "\n  -q ", "\n  --tag ", "\n  --halt ", "\n  --cut x|y n ",
			     "\n  --out TEMPLATE ", "\n  -h, --help ", "\n  --version ", "\n  -- ", "ulimit -n"})
			EXPECT_NE(r.out.find(test::console(line)), std::string::npos) << line;
		for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
			EXPECT_LE(end - at, 80u) << r.out.substr(at, end - at);
	}
	test::RunResult r = test::run_program(kBatch, {"--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, test::console("lumacut-batch " LUMACUT_VERSION "\n"));
}

// Jobs from standard input, and the summary line on standard error.
TEST(BatchFaults, StandardInputAndTheSummaryOfFailures)
{
	test::TempDir dir;
	populate(dir, {});
	std::string a = dir.file("a.bmp"), out = dir.file("1.csv");
	std::string list = a + "\t" + out + "\tx\t0\n" + dir.file("none.bmp") + "\t" + out + "\tx\t0\nbad\n";
	test::RunResult r = test::run_program(kBatch, {"-"}, {.input = list, .unprivileged = false, .default_sigpipe = false,
								   .merge_stderr = true});
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(r.out.ends_with(test::console("lumacut-batch: 2 of 3 jobs failed: lines 2 and 3\n"))) << r.out;
}

// The summary names the first five failed lines and counts the rest.
TEST(BatchFaults, SummaryNamesTheFirstFailures)
{
	test::TempDir dir;
	std::string list;
	for (int i = 0; i < 8; ++i)
		list += (i == 1 ? "\n" : dir.file("none.bmp") + "\t" + dir.file("p.csv") + "\tx\t0\n");
	test::RunResult r = test::run_program(kBatch, {"-j", "3"}, {.input = list, .unprivileged = false,
									.default_sigpipe = false, .merge_stderr = true});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(r.out.ends_with(test::console("lumacut-batch: 7 of 7 jobs failed: lines 1, 3, 4, 5, 6 and 2 more\n")))
		<< r.out;
}

#ifndef _WIN32
// A failed job read a file through a link, and a later job replaces that
// file by its own name: the later job stays to do too, whether jobs run one
// at a time or beside one another, for a job's keys are the files as they
// were before it ran.
TEST(BatchFaults, RemainingKeepsAJobSharingAFileThroughALink)
{
	for (const char *threads : {"1", "4"}) {
		SCOPED_TRACE(threads);
		test::TempDir dir;
		populate(dir, {});
		test::write_file(dir.file("real.csv"), "not a bitmap\n");
		std::filesystem::create_symlink("real.csv", dir.file("link.bmp"));
		const std::string failed = dir.file("link.bmp") + "\t" + dir.file("p1.csv") + "\tx\t0\n";
		const std::string sharing = dir.file("a.bmp") + "\t" + dir.file("real.csv") + "\tx\t0\n";
		test::write_file(dir.file("jobs"), failed + sharing);
		test::RunResult r = test::run_program(kBatch, {"-q", "-j", threads, "--remaining", dir.file("left"), dir.file("jobs")});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(test::read_file(dir.file("left")), failed + sharing);
	}
}
#endif

// --halt: no job starts after the first failure; the jobs before it print,
// and the status is theirs.
TEST(BatchFaults, HaltStopsAtTheFirstFailure)
{
	const std::vector<Fields> jobs = {{"{dir}/a.bmp", "{dir}/1.csv", "x", "1"}, {"{dir}/none.bmp", "{dir}/2.csv", "x", "0"},
		{"{dir}/a.bmp", "{dir}/3.csv", "x", "1"}, {"{dir}/a.bmp", "{dir}/4.csv", "y", "1"}};
	const Outcome expected = one_process_per_job({jobs[0], jobs[1]});
	const std::string summary = "lumacut-batch: 1 of 2 jobs failed: line 2; no job started after the first failure (--halt)\n";
	test::TempDir run;
	populate(run, {});
	test::write_file(run.file("jobs"), job_list(jobs, run.path.string(), false, true));
	test::RunResult r = test::run_program(kBatch, {"--halt", "-j", "1", run.file("jobs")},
		{.input = "", .unprivileged = false, .default_sigpipe = false, .merge_stderr = true});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(with_dir_token(r.out, run.path.string()), expected.console + test::console(summary));
	EXPECT_FALSE(std::filesystem::exists(run.file("3.csv")));
	EXPECT_EQ(test::read_file(run.file("1.csv")), expected.files.at("1.csv"));
}

// --cut's folder: the job folder, with b.bmp moved to real/b.old.bmp.
void populate_for_cut(const test::TempDir &dir)
{
	populate(dir, {});
	std::filesystem::rename(dir.file("b.bmp"), dir.file("real/b.old.bmp"));
}

// lumacut run on each job in `dir`, its output tagged with `numbers` where
// they are given; paths as {dir}.
std::string lumacut_loop(const test::TempDir &dir, const std::vector<Fields> &jobs, const std::vector<std::size_t> &numbers = {})
{
	std::string console;
	for (std::size_t i = 0; i < jobs.size(); ++i) {
		Fields args;
		for (const std::string &f : jobs[i])
			args.push_back(expand(f, dir.path.string()));
		const std::string out = test::run_program(kTool, args).out;
		console += numbers.empty() ? out : tagged(numbers[i], out);
	}
	return with_dir_token(console, dir.path.string());
}

#ifdef _WIN32
// Windows leaves wildcards to the program: --cut's operands are expanded.
TEST(BatchCut, OperandsWithWildcardsAreExpanded)
{
	test::TempDir dir;
	populate_for_cut(dir);
	test::RunResult r = test::run_program(kBatch, {"-q", "--cut", "x", "1", dir.file("real") + "\\*.bmp", dir.file("a.bmp")});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(std::filesystem::exists(dir.file("real/b.old-x1.csv")));
	EXPECT_TRUE(std::filesystem::exists(dir.file("a-x1.csv")));
}
#endif

// A job's command as the job log and --dry-run give it: lumacut and its
// arguments, each quoted as a POSIX shell reads it back.
std::string command_text(const Fields &args)
{
	std::string text = "lumacut";
	for (const std::string &arg : args) {
		text += ' ';
		shell_quote(arg, text);
	}
	return text;
}

// --remaining at the end of a run: the failed job, a later job sharing its
// profile, verbatim; run on that file (here named as the list too) once the
// bitmap is there, the batch does the rest and leaves what one run of every
// job leaves. --joblog has one row a job.
TEST(BatchFaults, RemainingJobsAndTheJobLog)
{
	test::TempDir dir;
	populate(dir, {});
	const std::string missing = dir.file("late.bmp");
	const std::string failed = missing + "\t" + dir.file("p2.csv") + "\tx\t1\n";
	const std::string sharing = dir.file("b.bmp") + "\t" + dir.file("p2.csv") + "\ty\t1\r\n";
	const std::string list = dir.file("a.bmp") + "\t" + dir.file("p1.csv") + "\tx\t1\n\n" + failed + sharing +
		dir.file("a.bmp") + "\t" + dir.file("p4.csv") + "\tx\t2\n";
	test::write_file(dir.file("jobs"), list);
	const test::RunOptions merged{.input = "", .unprivileged = false, .default_sigpipe = false, .merge_stderr = true};
	test::RunResult r = test::run_program(kBatch, {"-q", "-j", "4", "--remaining", dir.file("left"), "--joblog",
							      dir.file("log"), dir.file("jobs")}, merged);
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(r.out.ends_with(test::console("lumacut-batch: 1 of 4 jobs failed: line 3\n"
						  "lumacut-batch: the jobs still to do are in [" + dir.file("left") + "]\n")))
		<< r.out;
	EXPECT_EQ(test::read_file(dir.file("left")), failed + sharing);
	const std::string log = test::read_file(dir.file("log")).value_or("");
	std::vector<std::string> rows;
	for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
		rows.push_back(log.substr(at, end - at));
	ASSERT_EQ(rows.size(), 5u) << log;
	EXPECT_EQ(rows[0], kTextMark + "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand");
	// GNU parallel's columns, a row a job in the order the jobs finished:
	// the job's line, its status, and its command.
	std::map<std::string, std::pair<std::string, std::string>> by_line;
	for (std::size_t i = 1; i < rows.size(); ++i) {
		std::vector<std::string> columns;
		for (std::size_t at = 0, end = 0; end != std::string::npos; at = end + 1)
			columns.push_back(rows[i].substr(at, (end = rows[i].find('\t', at)) - at));
		ASSERT_EQ(columns.size(), 9u) << rows[i];
		EXPECT_EQ(columns[1], ":");
		by_line[columns[0]] = {columns[6], columns[8]};
	}
	EXPECT_EQ(by_line, (std::map<std::string, std::pair<std::string, std::string>>{
				   {"1", {"0", command_text({dir.file("a.bmp"), dir.file("p1.csv"), "x", "1"})}},
				   {"3", {"1", command_text({missing, dir.file("p2.csv"), "x", "1"})}},
				   {"4", {"0", command_text({dir.file("b.bmp"), dir.file("p2.csv"), "y", "1\r"})}},
				   {"5", {"0", command_text({dir.file("a.bmp"), dir.file("p4.csv"), "x", "2"})}},
			   }));

	// The rest, with the same file as list and as remaining-jobs file.
	std::filesystem::copy_file(dir.file("a.bmp"), missing);
	r = test::run_program(kBatch, {"-q", "--remaining", dir.file("left"), dir.file("left")}, merged);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(test::read_file(dir.file("left")), "") << "nothing left to do";
	test::TempDir loop;
	populate(loop, {});
	std::filesystem::copy_file(loop.file("a.bmp"), loop.file("late.bmp"));
	lumacut_loop(loop, {{"{dir}/a.bmp", "{dir}/p1.csv", "x", "1"}, {"{dir}/late.bmp", "{dir}/p2.csv", "x", "1"},
				   {"{dir}/b.bmp", "{dir}/p2.csv", "y", "1\r"}, {"{dir}/a.bmp", "{dir}/p4.csv", "x", "2"}});
	Snapshot got = snapshot(dir), want_files = snapshot(loop);
	got.erase("left");
	got.erase("log");
	EXPECT_EQ(got, want_files);
}

// --halt with --remaining at one job at a time: the failed job and the rest
// of the list, never read, are still to do.
TEST(BatchFaults, HaltLeavesTheRestOfTheList)
{
	test::TempDir dir;
	populate(dir, {});
	const std::string failed = dir.file("none.bmp") + "\t" + dir.file("p2.csv") + "\tx\t1\n";
	const std::string unread = dir.file("a.bmp") + "\t" + dir.file("p3.csv") + "\tx\t1\n";
	test::write_file(dir.file("jobs"), dir.file("a.bmp") + "\t" + dir.file("p1.csv") + "\tx\t1\n" + failed + "\n\r\n" + unread);
	test::RunResult r = test::run_program(kBatch, {"-q", "-j", "1", "--halt", "--remaining", dir.file("left"), dir.file("jobs")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(test::read_file(dir.file("left")), failed + unread) << "blank lines are no entries";
	EXPECT_FALSE(std::filesystem::exists(dir.file("p3.csv")));
}

// The remaining-jobs file never loses what is still to do, whatever the
// end: a list refused or unreadable leaves it as it was (it may be the list
// itself); bitmap operands never reached are in it; a list on standard
// input that cannot give its unread rest is left as it was where it is the
// remaining-jobs file too; a file that cannot be written fails the run.
TEST(BatchFaults, RemainingJobsAreNeverLost)
{
	test::TempDir dir;
	populate(dir, {});
	const std::string nul_list = dir.file("a.bmp") + std::string("\0", 1) + dir.file("p.csv") + std::string("\0x\0" "1\0", 5);
	test::write_file(dir.file("nul-list"), nul_list);
	test::RunResult r = test::run_program(kBatch, {"--remaining", dir.file("nul-list"), dir.file("nul-list")});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(test::read_file(dir.file("nul-list")), nul_list) << "a refused list stays";
	test::write_file(dir.file("left"), std::string("kept\n"));
	r = test::run_program(kBatch, {"--remaining", dir.file("left"), dir.file("real")});
	EXPECT_EQ(test::read_file(dir.file("left")), "kept\n") << "an unreadable list leaves the file alone";

	r = test::run_program(kBatch, {"-q", "-j", "1", "--halt", "--cut", "x", "1", "--remaining", dir.file("left"),
					      dir.file("a.bmp"), dir.file("none.bmp"), dir.file("b.bmp"), dir.file("eight.bmp")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(test::read_file(dir.file("left")), kTextMark + dir.file("none.bmp") + "\n" + dir.file("b.bmp") + "\n" +
		dir.file("eight.bmp") + "\n") << "operands never reached are still to do";

#ifndef _WIN32
	const std::string list = dir.file("a.bmp") + "\t" + dir.file("p1.csv") + "\tx\t1\n" + dir.file("none.bmp") + "\t" +
		dir.file("p2.csv") + "\tx\t1\n" + dir.file("a.bmp") + "\t" + dir.file("p3.csv") + "\tx\t1\n";
	test::write_file(dir.file("jobs"), list);
	r = test::run_program("/bin/sh", {"-c", "exec \"$0\" -q -j 1 --halt --remaining \"$1\" <\"$1\"", kBatch, dir.file("jobs")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(test::read_file(dir.file("jobs")), list) << "standard input's list, read in part, stays whole";
#endif
	r = test::run_program(kBatch, {"-q", "--remaining", dir.file("missing/left"), "--cut", "x", "1", dir.file("a.bmp")});
	EXPECT_EQ(r.status, 1) << "the jobs still to do could not be written";
}

// A job log that is a file the batch reads, or the remaining-jobs file that
// takes its place at the end, is refused before anything is emptied: one
// line says which, no job runs, and every file stays as it was.
TEST(BatchFaults, JobLogThatIsAFileOfTheBatchIsRefused)
{
	test::TempDir dir;
	populate(dir, {});
	const std::string jobs = dir.file("jobs"), list = dir.file("a.bmp") + "\t" + dir.file("p.csv") + "\tx\t1\n";
	test::write_file(jobs, list);
	std::filesystem::create_hard_link(jobs, dir.file("hard"));
	const std::string a = dir.file("a.bmp"), left = dir.file("left");
	struct Row {
		std::string program;
		Fields args;
		std::string says;
	};
	std::vector<Row> rows = {
		{kBatch, {"--joblog", jobs, jobs}, "job log [" + jobs + "] is the job list: not written"},
		{kBatch, {"--joblog", dir.file("hard"), "-j", "1", jobs}, "job log [" + dir.file("hard") + "] is the job list: not written"},
		{kBatch, {"--joblog", a, "--cut", "x", "1", dir.file("b.bmp"), a}, "job log [" + a + "] is the bitmap operand [" + a + "]: not written"},
		{kBatch, {"--joblog", left, "--remaining", left, jobs}, "job log [" + left + "] is the --remaining file: not written"},
		{kBatch, {"--remaining", a, "--cut", "x", "1", dir.file("b.bmp"), a},
			"--remaining [" + a + "] is the bitmap operand [" + a + "]: not written"},
	};
#ifndef _WIN32
	rows.push_back({"/bin/sh", {"-c", "exec \"$0\" --joblog \"$1\" <\"$1\"", kBatch, jobs},
		"job log [" + jobs + "] is the job list: not written"});
	// The batch's own descriptors, the list's among them, take no number
	// its arguments name: a closed one is missing, as for a plain open.
	rows.push_back({"/bin/sh", {"-c", "exec 3>&-; exec \"$0\" --joblog /dev/fd/3 \"$1\"", kBatch, jobs},
		"cannot write job log [/dev/fd/3]: No such file or directory"});
#endif
	const std::string bitmap = test::read_file(a).value_or("");
	for (const Row &row : rows) {
		SCOPED_TRACE(row.args[1]);
		test::write_file(jobs, list);
		test::write_file(a, bitmap);
		std::filesystem::remove(dir.file("p.csv"));
		std::filesystem::remove(dir.file("b-x1.csv"));
		test::RunResult r = test::run_program(row.program, row.args,
			{.input = "", .unprivileged = false, .default_sigpipe = false, .merge_stderr = true});
		EXPECT_EQ(r.out, test::console("lumacut-batch: " + row.says + "\n"));
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(test::read_file(jobs), list);
		EXPECT_EQ(test::read_file(a), bitmap);
		EXPECT_FALSE(std::filesystem::exists(dir.file("p.csv")));
		EXPECT_FALSE(std::filesystem::exists(dir.file("b-x1.csv")));
	}
}

#ifndef _WIN32
// No job's profile is the job log or an existing remaining-jobs file, by
// any name: each such job fails with one line saying so, and the log and
// the jobs still to do come out whole. A remaining-jobs file that does not
// exist yet is the jobs' to make: the batch's last write replaces it.
TEST(BatchFaults, NoProfileIsTheJobLogOrTheRemainingJobs)
{
	test::TempDir dir;
	populate(dir, {});
	std::filesystem::create_directory(dir.file("records"));
	const std::string log = dir.file("records/log"), left = dir.file("records/left");
	test::write_file(log, std::string("an old log\n"));
	test::write_file(left, std::string("old\n"));
	std::filesystem::create_hard_link(log, dir.file("hard.csv"));
	std::filesystem::create_symlink(log, dir.file("soft.csv"));
	std::filesystem::create_hard_link(left, dir.file("left.csv"));
	std::vector<std::string> refused = {log, dir.file("hard.csv"), dir.file("soft.csv"), "/dev/fd/7", left,
		dir.file("left.csv")};
	const bool bound = ::geteuid() == 0 && std::filesystem::create_directory(dir.file("bound")) &&
		::mount(dir.file("records").c_str(), dir.file("bound").c_str(), nullptr, MS_BIND, nullptr) == 0;
	if (bound)
		refused.push_back(dir.file("bound/log"));
	const BitmapLayout a{.width = 9, .height = 4};
	const std::string report = test::report(a, dir.file("a.bmp")) + "cut x = 1 \n";
	std::string list, console;
	for (const std::string &profile : refused) {
		list += dir.file("a.bmp") + "\t" + profile + "\tx\t1\n";
		console += report + "profile file [" + profile + "] is the batch's job log or --remaining file: not written\n";
	}
	list += dir.file("a.bmp") + "\t" + dir.file("p.csv") + "\tx\t1\n";
	console += report;
	test::write_file(dir.file("jobs"), list);
	// Descriptor 7 is the caller's, on the log's file.
	test::RunResult r = test::run_program("/bin/sh", {"-c", "exec 7>>\"$1\"; exec \"$0\" -j 4 --joblog \"$1\" --remaining \"$2\" \"$3\"",
		kBatch, log, left, dir.file("jobs")});
	if (bound)
		::umount2(dir.file("bound").c_str(), MNT_DETACH);
	EXPECT_EQ(r.out, console);
	EXPECT_EQ(r.status, 1);
	// The job through /dev/fd is ordered against every job (what it names
	// cannot be keyed), so all after it stay to do as well.
	EXPECT_EQ(test::read_file(left), list);
	EXPECT_EQ(test::read_file(dir.file("p.csv")), test::profile_text(test::column_of(a, 1)));
	const std::string logged = test::read_file(log).value_or("");
	std::vector<std::string> rows;
	for (std::size_t at = 0, end; (end = logged.find('\n', at)) != std::string::npos; at = end + 1)
		rows.push_back(logged.substr(at, end - at));
	// A header, then one row a job, in the order the jobs finished, each
	// naming its profile.
	ASSERT_EQ(rows.size(), refused.size() + 2) << logged;
	EXPECT_TRUE(logged.ends_with("\n")) << logged;
	std::set<std::size_t> seen;
	for (std::size_t i = 1; i < rows.size(); ++i) {
		const std::size_t line = std::stoul(rows[i]);
		ASSERT_TRUE(line >= 1 && line <= refused.size() + 1) << rows[i];
		seen.insert(line);
		EXPECT_NE(rows[i].find(line <= refused.size() ? refused[line - 1] : dir.file("p.csv")), std::string::npos)
			<< rows[i];
	}
	EXPECT_EQ(seen.size(), refused.size() + 1) << "a row a job";

	const std::string later = dir.file("later");
	const std::string failed = dir.file("none.bmp") + "\t" + dir.file("q.csv") + "\tx\t1\n";
	test::write_file(dir.file("jobs"), dir.file("a.bmp") + "\t" + later + "\tx\t1\n" + failed);
	r = test::run_program(kBatch, {"-j", "1", "-q", "--remaining", later, dir.file("jobs")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(test::read_file(later), failed);
}
#endif

// A path list with CR LF line ends (dir /b, Notepad, PowerShell): the CR
// is no part of a path; with -0 nothing is taken off.
TEST(BatchCut, PathListWithCrLfLineEnds)
{
	test::TempDir dir;
	populate(dir, {});
	const std::string a = dir.file("a.bmp"), b = dir.file("b.bmp");
	test::RunResult r = test::run_program(kBatch, {"-q", "--cut", "x", "1"}, {.input = a + "\r\n" + b + "\r\n"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(std::filesystem::exists(dir.file("a-x1.csv")));
	EXPECT_TRUE(std::filesystem::exists(dir.file("b-x1.csv")));
	r = test::run_program(kBatch, {"-q", "-0", "--cut", "x", "1"}, {.input = a + std::string("\r\0", 2)});
	EXPECT_EQ(r.status, 1) << "the CR is the name's own";
}

// --cut: each bitmap operand, or each path line of standard input, is the
// lumacut run of the bitmap, its profile named by the template, the axis
// and the index as given.
TEST(BatchCut, EqualsOneLumacutPerBitmap)
{
	test::TempDir loop, dir;
	populate_for_cut(loop);
	populate_for_cut(dir);
	const std::string expected = lumacut_loop(loop, {{"{dir}/a.bmp", "{dir}/a-x01.csv", "x", "01"},
		{"{dir}/none.bmp", "{dir}/none-x01.csv", "x", "01"}, {"{dir}/real/b.old.bmp", "{dir}/real/b.old-x01.csv", "x", "01"}});
	// Spelled as the loop spells them, "/" and all, on Windows too.
	const auto at = [&](const char *name) { return dir.path.string() + "/" + name; };
	test::RunResult r = test::run_program(kBatch, {"--cut", "x", "01", "-j", "4", at("a.bmp"), at("none.bmp"),
							      at("real/b.old.bmp")});
	EXPECT_EQ(with_dir_token(r.out, dir.path.string()), expected);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(snapshot(dir), snapshot(loop));

	// From standard input, a blank line between, another template.
	test::TempDir loop2, listed;
	populate_for_cut(loop2);
	populate_for_cut(listed);
	const std::string tagged_expected = lumacut_loop(loop2, {{"{dir}/a.bmp", "{dir}/a.y.csv", "y", "2"},
		{"{dir}/real/b.old.bmp", "{dir}/real/b.old.y.csv", "y", "2"}}, {1, 3});
	const std::string paths = listed.path.string() + "/a.bmp\n\n" + listed.path.string() + "/real/b.old.bmp\n";
	r = test::run_program(kBatch, {"--cut", "y", "2", "--out", "{//}/{/.}.y.csv", "--tag"}, {.input = paths});
	EXPECT_EQ(with_dir_token(r.out, listed.path.string()), tagged_expected);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(snapshot(listed), snapshot(loop2));
}

// ---- the record: the job log as jobs end, and resuming from it ----

// The last row of each job in a job log: its status, by its line.
std::map<std::size_t, int> last_rows(const std::string &log)
{
	std::map<std::size_t, int> last;
	for (std::size_t at = log.find('\n') + 1, end; at != 0 && (end = log.find('\n', at)) != std::string::npos;
		at = end + 1) {
		std::size_t seq = 0;
		int status = -1;
		if (std::sscanf(log.substr(at, end - at).c_str(), "%zu\t:\t%*s\t%*s\t%*s\t%*s\t%d", &seq, &status) == 2)
			last[seq] = status;
	}
	return last;
}

// "p7.csv" (built so as GCC 12 warns of nothing).
std::string numbered(int i)
{
	return std::string("p").append(std::to_string(i)).append(".csv");
}

// Jobs 1 to 3 of a record's tests: column 1 of a.bmp into p1.csv to p3.csv.
std::string three_cuts(const test::TempDir &dir)
{
	std::string list;
	for (int i = 1; i <= 3; ++i)
		list += dir.file("a.bmp") + "\t" + dir.file(numbered(i)) + "\tx\t1\n";
	return list;
}

#ifndef _WIN32
// The profiles a list of jobs leaves in `dir`.
Snapshot profiles_in(const test::TempDir &dir)
{
	Snapshot files;
	for (const auto &entry : std::filesystem::directory_iterator(dir.path))
		if (entry.path().extension() == ".csv")
			files[entry.path().filename().string()] = test::read_file(entry.path().string()).value_or("");
	return files;
}

// Killed at any moment (SIGKILL: the OOM killer, a cluster's time limit),
// the batch has left a row for every job that finished; --resume then runs
// only the others and leaves what one uninterrupted run leaves, with its
// status. Jobs share profiles, and some fail, so the order shows.
TEST(BatchRecord, KilledAtAnyMomentResumesToWhatOneRunLeaves)
{
	std::string jobs;
	for (int i = 1; i <= 300; ++i) {
		const char *input = i % 23 == 0 ? "missing.bmp" : i % 2 ? "a.bmp" : "b.bmp";
		jobs += std::string(input) + "\t" + numbered(i % 9) + "\t" + (i % 3 ? "x" : "y") + "\t" +
			std::to_string(i % 3) + "\n";
	}
	test::TempDir whole;
	populate(whole, {});
	test::write_file(whole.file("jobs"), jobs);
	const test::RunResult one =
		test::run_program("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" -j 4 jobs >/dev/null", kBatch, whole.path.string()});
	ASSERT_EQ(one.status, 1);
	const Snapshot expected = profiles_in(whole);
	int cut_short = 0;
	for (const char *delay : {"0", "0.002", "0.005", "0.01", "0.02", "0.04"}) {
		SCOPED_TRACE(delay);
		test::TempDir dir;
		populate(dir, {});
		test::write_file(dir.file("jobs"), jobs);
		const test::RunResult killed = test::run_program("/bin/sh",
			{"-c", "cd \"$1\" && { \"$0\" -j 4 --joblog log jobs >/dev/null & pid=$!; sleep \"$2\"; kill -KILL $pid; wait $pid; }",
				kBatch, dir.path.string(), delay});
		const std::string log = test::read_file(dir.file("log")).value_or("");
		EXPECT_TRUE(log.empty() || log.ends_with('\n')) << "whole rows only";
		cut_short += last_rows(log).size() < 300 ? 1 : 0;
		const test::RunResult resumed = test::run_program("/bin/sh",
			{"-c", "cd \"$1\" && exec \"$0\" -j 4 --resume --joblog log jobs >/dev/null", kBatch, dir.path.string()});
		EXPECT_EQ(resumed.status, one.status);
		EXPECT_EQ(profiles_in(dir), expected);
		EXPECT_EQ(last_rows(test::read_file(dir.file("log")).value_or("")).size(), 300u) << "every job recorded once done";
	}
	EXPECT_GT(cut_short, 0) << "no kill came before the end";
}
#endif

// --resume reads the record as a later run must: a job whose last row has
// a signal was cut off by a stop and runs again, its status counting
// nothing; a last row cut short (a power loss) is no row, and the rows
// written after it start on a line of their own.
TEST(BatchRecord, ResumeReadsWhatTheRecordSays)
{
	test::TempDir dir;
	populate(dir, {});
	std::string list = three_cuts(dir);
	test::write_file(dir.file("jobs"), list);
	test::write_file(dir.file("log"), std::string(kJobLogHeader) + "1\t:\t1.000\t     0.001\t0\t1\t0\t0\tlumacut\n" +
		"2\t:\t1.000\t     0.001\t0\t1\t0\t0\tlumacut\n2\t:\t1.000\t     0.001\t0\t1\t0\t15\tlumacut\n" +
		"3\t:\t1.0");
	test::write_file(dir.file(numbered(1)), std::string("not run again\r\n"));
	const test::RunResult r = test::run_program(kBatch, {"-q", "--resume", "--joblog", dir.file("log"), dir.file("jobs")});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(test::read_file(dir.file(numbered(1))), "not run again\r\n");
	EXPECT_TRUE(std::filesystem::exists(dir.file(numbered(2))));
	EXPECT_TRUE(std::filesystem::exists(dir.file(numbered(3))));
	EXPECT_EQ(last_rows(test::read_file(dir.file("log")).value_or("")),
		(std::map<std::size_t, int>{{1, 0}, {2, 0}, {3, 0}}));
}

// --resume-failed runs the failed jobs again, and the later job sharing a
// profile with one of them (so its profile still stays, as in one run), in
// list order; a job that succeeded and shares nothing is not run again.
// The rows of the second run follow those of the first.
TEST(BatchRecord, ResumeFailedRunsTheFailedAndWhatSharesTheirFiles)
{
	test::TempDir dir;
	populate(dir, {});
	const std::string late = dir.file("late.bmp"), p = dir.file("p.csv"), q = dir.file("q.csv");
	const Fields failing = {late, p, "x", "1"}, sharing = {dir.file("a.bmp"), p, "y", "1"},
		     apart = {dir.file("a.bmp"), q, "x", "2"};
	std::string list;
	for (const Fields &job : {failing, sharing, apart})
		list += job[0] + "\t" + job[1] + "\t" + job[2] + "\t" + job[3] + "\n";
	test::write_file(dir.file("jobs"), list);
	const Fields args = {"--joblog", dir.file("log"), "-j", "3", dir.file("jobs")};
	EXPECT_EQ(test::run_program(kBatch, args).status, 1);
	std::filesystem::copy_file(dir.file("b.bmp"), late);
	test::write_file(q, std::string("not run again\r\n"));
	Fields again = args;
	again.insert(again.begin(), "--resume-failed");
	const test::RunResult r = test::run_program(kBatch, again);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(test::read_file(q), "not run again\r\n");
	// What the two jobs print and leave, run alone into a profile of their
	// own.
	const std::string alone = dir.file("alone.csv");
	const std::string first = test::run_program(kTool, {late, alone, "x", "1"}).out;
	const std::string second = test::run_program(kTool, {sharing[0], alone, "y", "1"}).out;
	EXPECT_EQ(r.out, first + second);
	EXPECT_EQ(test::read_file(p), test::read_file(alone)) << "the later job's profile stays";
	const std::string log = test::read_file(dir.file("log")).value_or("");
	EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << "a header, three rows, then two more";
	EXPECT_EQ(last_rows(log), (std::map<std::size_t, int>{{1, 0}, {2, 0}, {3, 0}}));
}

// --halt soon,fail=N: once the N-th job has failed, no job after it
// starts; --halt now,fail=N: the batch then ends as SIGTERM ends it, with
// what finished printed and recorded. A share of the jobs wants their
// number known.
TEST(BatchRecord, HaltActsWhenTheJobEnds)
{
	test::TempDir dir;
	populate(dir, {});
	std::string list;
	std::vector<Fields> jobs;
	for (int i = 1; i <= 6; ++i) {
		jobs.push_back({dir.file(i == 2 || i == 4 ? "missing.bmp" : "a.bmp"), dir.file(numbered(i)),
			"x", "1"});
		list += jobs.back()[0] + "\t" + jobs.back()[1] + "\tx\t1\n";
	}
	test::write_file(dir.file("jobs"), list);
	const auto ran = [&] {
		std::string which;
		for (int i = 1; i <= 6; ++i)
			which += std::filesystem::exists(dir.file(numbered(i))) ? "+" : "-";
		for (int i = 1; i <= 6; ++i)
			std::filesystem::remove(dir.file(numbered(i)));
		return which;
	};
	const test::RunOptions merged{.input = "", .unprivileged = false, .default_sigpipe = false, .merge_stderr = true};
	test::RunResult r = test::run_program(kBatch, {"-j", "1", "--halt", "soon,fail=2", dir.file("jobs")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(ran(), "+-+---") << "jobs 1 to 4 ran, 5 and 6 did not";
	std::string first_four;
	for (int i = 0; i < 4; ++i)
		first_four += test::run_program(kTool, jobs[static_cast<std::size_t>(i)]).out;
	EXPECT_EQ(r.out, first_four);
	ran();
	r = test::run_program(kBatch, {"-q", "-j", "1", "--halt", "soon,fail=2", dir.file("jobs")}, merged);
	EXPECT_TRUE(r.out.ends_with(test::console(
		"lumacut-batch: 2 of 4 jobs failed: lines 2 and 4; no job started after line 4 (--halt)\n")))
		<< r.out;
	ran();
#ifndef _WIN32
	r = test::run_program(kBatch, {"-j", "1", "--halt=now,fail=1", "--joblog", dir.file("log"), dir.file("jobs")}, merged);
	EXPECT_EQ(r.signal, SIGTERM);
	EXPECT_EQ(ran(), "+-----");
	EXPECT_TRUE(r.out.ends_with("lumacut-batch: halted at line 2 (--halt now) after 2 jobs finished\n")) << r.out;
	EXPECT_EQ(last_rows(test::read_file(dir.file("log")).value_or("")), (std::map<std::size_t, int>{{1, 0}, {2, 1}}));
#endif
	r = test::run_program(kBatch, {"--halt", "soon,fail=50%", "-"}, {.input = list, .merge_stderr = true});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, test::console("lumacut-batch: --halt with a share of the jobs (N%) wants their number known: "
				       "a job list file, or --cut with bitmap operands\n"));
	r = test::run_program(kBatch, {"-j", "1", "--halt", "soon,fail=30%", dir.file("jobs")});
	EXPECT_EQ(ran(), "+-+---") << "30% of 6 jobs: the second failure";
}

// --dry-run prints each job's lumacut command, in list order, as a shell
// reads it back, and runs none; with --cut too.
TEST(BatchRecord, DryRunPrintsTheCommandsAndRunsNothing)
{
	test::TempDir dir;
	populate(dir, {});
	const std::string odd = dir.file("it's a.csv");
	test::write_file(dir.file("jobs"), dir.file("a.bmp") + "\t" + odd + "\tx\t1\n\n" + dir.file("b.bmp") + "\t" +
		dir.file("b.csv") + "\ty\t2\n");
	test::RunResult r = test::run_program(kBatch, {"--dry-run", "-j", "4", dir.file("jobs")});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, test::console(command_text({dir.file("a.bmp"), odd, "x", "1"}) + "\n" +
				       command_text({dir.file("b.bmp"), dir.file("b.csv"), "y", "2"}) + "\n"));
	EXPECT_FALSE(std::filesystem::exists(odd));
	EXPECT_FALSE(std::filesystem::exists(dir.file("b.csv")));
	r = test::run_program(kBatch, {"--dry-run", "--cut", "x", "3", dir.file("a.bmp")});
	EXPECT_EQ(r.out, test::console(command_text({dir.file("a.bmp"), dir.file("a-x3.csv"), "x", "3"}) + "\n"));
	EXPECT_FALSE(std::filesystem::exists(dir.file("a-x3.csv")));
}

#ifndef _WIN32
// With --cut operands, a path holding a newline comes back whole: the
// jobs still to do then end in NUL bytes, for -0.
TEST(BatchRecord, OperandWithANewlineStaysOnePath)
{
	test::TempDir dir;
	populate(dir, {});
	const std::string odd = dir.file("two\nlines.bmp");
	const test::RunOptions merged{.input = "", .unprivileged = false, .default_sigpipe = false, .merge_stderr = true};
	test::RunResult r = test::run_program(kBatch, {"-q", "--cut", "x", "1", "--remaining", dir.file("left"), dir.file("a.bmp"), odd}, merged);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(test::read_file(dir.file("left")), odd + std::string(1, '\0'));
	EXPECT_TRUE(r.out.ends_with("lumacut-batch: the jobs still to do are in [" + dir.file("left") +
		"], NUL-terminated: cut them with -0\n"))
		<< r.out;
	std::filesystem::copy_file(dir.file("a.bmp"), odd);
	r = test::run_program("/bin/sh", {"-c", "exec \"$0\" -q -0 --cut x 1 <\"$1\"", kBatch, dir.file("left")});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(std::filesystem::exists(dir.file("two\nlines-x1.csv")));
	// A final CR is taken off a line, so a path ending in one ends in NUL.
	const std::string cr = dir.file("cr.bmp\r");
	r = test::run_program(kBatch, {"-q", "--cut", "x", "1", "--remaining", dir.file("left"), cr}, merged);
	EXPECT_EQ(test::read_file(dir.file("left")), cr + std::string(1, '\0'));
}

// A reader of standard output that goes away ends the batch silently, as
// it ends lumacut; the record still holds what finished.
TEST(BatchRecord, ReaderGoneEndsSilently)
{
	test::TempDir dir;
	populate(dir, {});
	std::string list;
	for (int i = 1; i <= 2000; ++i)
		list += dir.file("a.bmp") + "\t" + dir.file(numbered(i % 50)) + "\tx\t1\n";
	test::write_file(dir.file("jobs"), list);
	const test::RunResult r = test::run_program("/bin/sh",
		{"-c", "\"$0\" --joblog \"$1\" \"$2\" 2>\"$3\" | head -c 10 >/dev/null", kBatch, dir.file("log"),
			dir.file("jobs"), dir.file("err")},
		{.input = "", .unprivileged = false, .default_sigpipe = true});
	EXPECT_EQ(test::read_file(dir.file("err")), "");
	EXPECT_TRUE(test::read_file(dir.file("log")).value_or("").starts_with(std::string(kJobLogHeader)));
}

// A job whose report standard output did not take has failed, as each
// lumacut would have: its row says so, after the one it had.
TEST(BatchRecord, LostConsoleOutputIsAFailure)
{
	test::TempDir dir;
	populate(dir, {});
	std::string list = three_cuts(dir);
	list += dir.file("a.bmp") + "\tx\t1\n"; // a usage line: status 2, which stays
	test::write_file(dir.file("jobs"), list);
	const test::RunResult r = test::run_program("/bin/sh", {"-c", "exec \"$0\" --joblog \"$1\" \"$2\" >/dev/full 2>/dev/null",
								       kBatch, dir.file("log"), dir.file("jobs")});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(last_rows(test::read_file(dir.file("log")).value_or("")),
		(std::map<std::size_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 2}}));
}
#endif

} // namespace
} // namespace lumacut
