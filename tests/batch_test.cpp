// lumacut-batch against lumacut: each job list runs once as one lumacut
// process per job, in order, and once through lumacut-batch, in a fresh copy
// of the same folder; console bytes, status and every file left must match.
#include "bitmap_builder.hpp"
#include "expected_messages.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace lumacut {
namespace {

using test::BitmapLayout;

const std::string kTool = test::program_path(LUMACUT_EXE);
const std::string kBatch = test::program_path(LUMACUT_BATCH_EXE);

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
};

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
	Outcome o{"", 0, {}, ""};
	for (const Fields &job : jobs) {
		if (job == Fields{""} || job == Fields{"\r"})
			continue; // a blank line of the list is no job
		Fields args;
		for (const std::string &f : job)
			args.push_back(expand(f, dir.path.string()));
		test::RunResult r = test::run_program(kTool, args);
		o.console += r.out;
		if (r.status != 0)
			o.failed_console += r.out;
		o.status = std::max(o.status, r.status);
	}
	// Paths differ between the two folders: compare them as {dir}.
	o.console = with_dir_token(o.console, dir.path.string());
	o.failed_console = with_dir_token(o.failed_console, dir.path.string());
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
	return {with_dir_token(r.out, dir.path.string()), r.status, snapshot(dir), ""};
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
	const std::string usage = "Usage : lumacut-batch [-j N] [-0] [-q] [-h] [JOBS] \n";
	struct Row {
		Fields args;
		std::string says;
	};
	for (const Row &row : {Row{{"-j"}, "-j wants a number from 1 to 1024"},
		     Row{{"-j", "0"}, "-j wants a number from 1 to 1024, not '0'"},
		     Row{{"-j", "abc"}, "-j wants a number from 1 to 1024, not 'abc'"},
		     Row{{"-j1025"}, "-j wants a number from 1 to 1024, not '1025'"},
		     Row{{"-j", "99999999999"}, "-j wants a number from 1 to 1024, not '99999999999'"},
		     Row{{"-x"}, "unknown option '-x'"}, Row{{"--", "a", "b"}, "one job list at most, not also 'b'"},
		     Row{{empty, empty}, "one job list at most, not also '" + empty + "'"}}) {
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

// -h: the usage line and one line an option, on standard output.
TEST(BatchFaults, HelpSaysEveryOption)
{
	test::RunResult r = test::run_program(kBatch, {"-h"});
	EXPECT_EQ(r.status, 0);
	for (const char *line : {"Usage : lumacut-batch [-j N] [-0] [-q] [-h] [JOBS] \n", "\n  -j N  run N jobs at once, 1 to 1024;",
		     "\n  -0    ", "\n  -q    ", "\n  -h    ", "\n  --    "})
		EXPECT_NE(r.out.find(test::console(line)), std::string::npos) << line;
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
	EXPECT_TRUE(r.out.ends_with(test::console("lumacut-batch: 2 of 3 jobs failed, the first on line 2\n"))) << r.out;
}

} // namespace
} // namespace lumacut
