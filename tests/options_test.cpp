// lumacut-batch's command line, read without running a job: each option as
// getopt_long reads it, in GNU parallel's spellings.
#include "app/batch/options.hpp"
#include "os/cpus.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumacut {
namespace {

// A refused command line leaves options empty and its message in err; an accepted one is expected
// to leave err empty.
struct Parsed {
	std::optional<Options> options;
	std::string err;
};

// Options keeps pointers into its arguments, so the words live on in the
// caller's row.
Parsed parse(const std::vector<std::string> &words)
{
	// The program's name goes first, as in argv, and is not an operand: with no other word,
	// nothing is set.
	std::vector<const char *> args{"lumacut-batch"};
	for (const std::string &w : words)
		args.push_back(w.c_str());
	Output err;
	Parsed p;
	// Only the array of pointers ends with this call. The text they point to belongs to words, so
	// the string fields of the result may be read only while the caller's vector lives.
	p.options = parse_options(args, err);
	p.err = err.text();
	return p;
}

// Writes a halt rule in its long form, so that short forms compare with what they stand for: 2
// comes out as now,fail=1.
std::string halt_text(const Options::Halt &h)
{
	using H = Options::Halt;
	// With never, the count, N and percent sign mean nothing, so they are not looked at.
	if (h.when == H::When::never)
		return "never";
	std::string s = h.when == H::When::soon ? "soon," : "now,";
	s += h.count == H::Count::fail ? "fail=" : h.count == H::Count::success ? "success=" : "done=";
	// An N too big for size_t is held at SIZE_MAX, which prints as MAX to keep the expected text
	// the same whatever the width of size_t.
	s += h.n == SIZE_MAX ? "MAX" : std::to_string(h.n);
	return h.percent ? s + "%" : s;
}

// What the options ask for, as one line that names only what differs from
// no option at all, so a row says everything a command line set.
std::string describe(const Options &o)
{
	std::string s;
	const auto add = [&s](const std::string &part) { s += (s.empty() ? "" : " ") + part; };
	const auto quoted = [](const char *text) { return "'" + std::string(text) + "'"; };
	// A plain count of 0 is also the state without -j, so it prints nothing, while 0% differs in
	// its kind and is shown.
	if (o.threads != 0 || o.threads_given != Options::ThreadsGiven::count) {
		// Indexed in the order ThreadsGiven names its kinds.
		const auto given = static_cast<std::size_t>(o.threads_given);
		// The number is kept without its sign or percent sign, and the kind brings them back: -2
		// is kind 2 with threads 2, so before gives "-" and after gives nothing. Both arrays must
		// change along with the enum's order.
		const char *const before[] = {"", "+", "-", ""}, *const after[] = {"", "", "", "%"};
		add(std::string("-j ") + before[given] + std::to_string(o.threads) + after[given]);
	}
	// Flags print in this fixed order, not in that of the command line: --dry-run --tag -h
	// --version reads back as --help --version --tag --dry-run.
	for (const auto &[set, name] : {std::pair{o.nul_separated, "-0"}, std::pair{o.quiet, "-q"}, std::pair{o.help, "--help"},
		     std::pair{o.version, "--version"}, std::pair{o.tag, "--tag"}, std::pair{o.dry_run, "--dry-run"},
		     std::pair{o.resume, "--resume"}, std::pair{o.resume_failed, "--resume-failed"}})
		if (set)
			add(name);
	if (o.halt.when != Options::Halt::When::never)
		add("--halt " + halt_text(o.halt));
	// Here and below the pointer is tested, not the text, so an option given an empty value still
	// shows, as in --remaining ''.
	if (o.joblog)
		add("--joblog " + quoted(o.joblog));
	if (o.remaining)
		add("--remaining " + quoted(o.remaining));
	// The pattern is shown apart from --out because it is set even without that option: --cut x 20
	// alone gives {.}-x20.csv, and with --out it equals the template.
	if (o.axis)
		add("--cut " + quoted(o.axis) + " " + quoted(o.index) + " pattern " + quoted(o.pattern.c_str()));
	if (o.out_template)
		add("--out " + quoted(o.out_template));
	for (const char *bitmap : o.bitmaps)
		add("bitmap " + quoted(bitmap));
	// Without --cut the one operand is the job list; with it, operands go to bitmaps. A lone "-"
	// leaves list null, yet counts as a bitmap after --cut.
	if (o.list)
		add("list " + quoted(o.list));
	return s;
}

TEST(BatchOptions, EachOptionReadsAsGetoptLongReadsIt)
{
	struct Row {
		std::vector<std::string> args;
		std::string means;
	};
	// An option that needs a value takes the next word whatever it looks like, so --joblog --tag
	// logs to a file named --tag. The value of --halt is optional, so it takes the next word only
	// if that is a form: in --halt 1 2 the 1 is taken and the 2 becomes the list.
	const std::vector<Row> rows = {
		{{}, ""},
		{{"--joblog=log.tsv", "jobs.txt"}, "--joblog 'log.tsv' list 'jobs.txt'"},
		{{"--joblog", "log.tsv", "jobs.txt"}, "--joblog 'log.tsv' list 'jobs.txt'"},
		{{"--joblog=a=b.tsv"}, "--joblog 'a=b.tsv'"},
		{{"--joblog", "--tag"}, "--joblog '--tag'"},
		{{"--remaining=left.txt"}, "--remaining 'left.txt'"},
		{{"--remaining="}, "--remaining ''"},
		{{"--cut", "x", "20", "--out={//}/{/.}-c.csv", "a.bmp"},
			"--cut 'x' '20' pattern '{//}/{/.}-c.csv' --out '{//}/{/.}-c.csv' bitmap 'a.bmp'"},
		{{"--cut", "y", "3", "--out", "{.}.csv"}, "--cut 'y' '3' pattern '{.}.csv' --out '{.}.csv'"},
		{{"--cut=x", "20", "a.bmp", "b.bmp"}, "--cut 'x' '20' pattern '{.}-x20.csv' bitmap 'a.bmp' bitmap 'b.bmp'"},
		{{"--jobs=4"}, "-j 4"},
		{{"--jobs", "-2"}, "-j -2"},
		{{"--jobs=50%"}, "-j 50%"},
		{{"-qj4", "-0"}, "-j 4 -0 -q"},
		{{"-j+2"}, "-j +2"},
		{{"-qj", "-1"}, "-j -1 -q"},
		{{"-j", "0%"}, "-j 0%"},
		{{"--dry-run", "--tag", "-h", "--version"}, "--help --version --tag --dry-run"},
		{{"--resume", "--joblog=log.tsv", "jobs.txt"}, "--resume --joblog 'log.tsv' list 'jobs.txt'"},
		{{"--joblog", "log.tsv", "--resume-failed"}, "--resume-failed --joblog 'log.tsv'"},
		// A word that is no form of --halt stays an operand.
		{{"--halt"}, "--halt soon,fail=1"},
		{{"--halt", "jobs.txt"}, "--halt soon,fail=1 list 'jobs.txt'"},
		{{"--halt", "now,fail=1", "jobs.txt"}, "--halt now,fail=1 list 'jobs.txt'"},
		{{"--halt=now,fail=1", "jobs.txt"}, "--halt now,fail=1 list 'jobs.txt'"},
		{{"--halt", "--tag", "jobs.txt"}, "--tag --halt soon,fail=1 list 'jobs.txt'"},
		{{"--halt", "-"}, "--halt soon,fail=1"},
		{{"--halt", "1", "2"}, "--halt soon,fail=1 list '2'"},
		{{"--cut", "x", "1", "--halt", "now,done=2", "a.bmp"},
			"--halt now,done=2 --cut 'x' '1' pattern '{.}-x1.csv' bitmap 'a.bmp'"},
		{{"--halt=now,fail=1", "--halt"}, "--halt soon,fail=1"},
		// -- ends the options, and a form after it is an operand.
		{{"--halt", "--", "now,fail=1"}, "--halt soon,fail=1 list 'now,fail=1'"},
		{{"-q", "--", "--tag=1"}, "-q list '--tag=1'"},
		{{"--", "-j"}, "list '-j'"},
		{{"--cut", "x", "1", "--", "--out=a", "-"}, "--cut 'x' '1' pattern '{.}-x1.csv' bitmap '--out=a' bitmap '-'"},
	};
	for (const Row &row : rows) {
		const Parsed p = parse(row.args);
		SCOPED_TRACE(row.means);
		// Must stop the test here, since the next line dereferences the optional.
		ASSERT_TRUE(p.options) << p.err;
		EXPECT_EQ(describe(*p.options), row.means);
		EXPECT_EQ(p.err, "");
	}
}

TEST(BatchOptions, HaltTakesEachFormOfGnuParallel)
{
	struct Row {
		std::string form, means;
	};
	// Leading zeros are dropped, so 007 is 7, and a plain N past size_t is held at the maximum
	// rather than refused.
	for (const Row &row : std::vector<Row>{{"never", "never"}, {"0", "never"}, {"1", "soon,fail=1"}, {"2", "now,fail=1"},
		     {"soon,fail=1", "soon,fail=1"}, {"now,fail=3", "now,fail=3"}, {"soon,success=2", "soon,success=2"},
		     {"now,success=1", "now,success=1"}, {"soon,done=10", "soon,done=10"}, {"now,done=007", "now,done=7"},
		     {"soon,fail=1%", "soon,fail=1%"}, {"now,success=100%", "now,success=100%"},
		     {"soon,done=50%", "soon,done=50%"},
		     {"now,fail=99999999999999999999999999", "now,fail=MAX"}}) {
		SCOPED_TRACE(row.form);
		// A --halt given before must not show through.
		Parsed p = parse({"--halt", "--halt=" + row.form});
		ASSERT_TRUE(p.options) << p.err;
		EXPECT_EQ(halt_text(p.options->halt), row.means);
		// Named, not a temporary as above, because list points into these strings and is read
		// after the call. The halt rule holds no pointers, so the first parse could do without.
		const std::vector<std::string> apart = {"--halt", row.form, "jobs.txt"};
		p = parse(apart);
		ASSERT_TRUE(p.options) << p.err;
		EXPECT_EQ(halt_text(p.options->halt), row.means);
		EXPECT_STREQ(p.options->list, "jobs.txt");
	}
}

// After '=' a word that is no form is refused; as the next word, one with a
// form's shape but a wrong N is refused too, and so is a word that starts
// as a form does (soon, NOW,FAIL=1); any other is an operand.
TEST(BatchOptions, HaltRefusesWhatIsNoForm)
{
	const std::string form = "--halt wants never, 0, 1, 2 or soon|now,fail|success|done=N or =N%, not '";
	const std::string count = "--halt wants N from 1 or N% from 1% to 100%, not '";
	// Whether the word is also refused when it stands apart from --halt, instead of being left as
	// an operand.
	struct Row {
		std::string word, says;
		bool shaped;
	};
	// The message depends on how far the word gets: now,fail=0 has the right shape and a bad N,
	// while now,fail= has no digits and so is no form. A huge N with a percent sign is over 100%
	// and refused, though without the sign it would be held at the maximum.
	for (const Row &row : std::vector<Row>{{"now,fail=0", count, true}, {"soon,fail=101%", count, true},
		     {"now,done=0%", count, true}, {"soon,success=000", count, true},
		     {"now,fail=99999999999999999999999999%", count, true}, {"sooner,fail=1", form, false},
		     {"", form, false}, {"soon", form, true}, {"now,fail", form, true}, {"now,fail=", form, true},
		     {"now,fail=%", form, true}, {"now,fail=x", form, true}, {"now,fail=1%%", form, true},
		     {"now,fail=+1", form, true}, {"now,failed=1", form, true}, {"Now,fail=1", form, true},
		     {"soon=1,fail", form, true}, {"never,fail=1", form, true}, {"3", form, false},
		     {"-1", form, false}, {"00", form, false}}) {
		SCOPED_TRACE(row.word);
		Parsed p = parse({"--halt=" + row.word, "jobs.txt"});
		EXPECT_FALSE(p.options);
		EXPECT_EQ(p.err, "lumacut-batch: " + row.says + row.word + "'\n");
		const std::vector<std::string> apart = {"--halt", row.word};
		p = parse(apart);
		if (row.shaped) {
			EXPECT_FALSE(p.options);
			EXPECT_EQ(p.err, "lumacut-batch: " + row.says + row.word + "'\n");
		} else if (!row.word.starts_with("-")) {
			// A word starting with a dash, here -1, is left out: after a bare --halt it would be
			// an option of its own, not an operand.
			ASSERT_TRUE(p.options) << p.err;
			EXPECT_EQ(describe(*p.options), "--halt soon,fail=1 list '" + row.word + "'");
		}
	}
}

TEST(BatchOptions, JobsAtOnceFromACountAnOffsetOrAShare)
{
	// The jobs at once expected on a machine with 8 CPUs and on one with a single CPU.
	struct Row {
		std::vector<std::string> args;
		unsigned of8, of1;
	};
	// Shares round down and results stay within 1 and 1024: 250% of one CPU is 2.5, so 2; 1024% of
	// 8 is 81.92, so 81; 1% of 8 is 0.08, raised to 1; +1024 on 8 would be 1032, cut to 1024. A
	// count of 0 means one job per CPU, but 0% means one job. The last -j replaces the one before,
	// so 4 and then +1 gives 9 on 8 CPUs, not 5.
	for (const Row &row : std::vector<Row>{{{}, 8, 1}, {{"-j", "0"}, 8, 1}, {{"-j", "000"}, 8, 1}, {{"-j", "4"}, 4, 4},
		     {{"-j4"}, 4, 4}, {{"-j", "1024"}, 1024, 1024}, {{"-j", "+2"}, 10, 3}, {{"-j+0"}, 8, 1},
		     {{"-j", "+1024"}, 1024, 1024}, {{"-j", "-2"}, 6, 1}, {{"-j-7"}, 1, 1}, {{"-j", "-8"}, 1, 1},
		     {{"-j", "-0"}, 8, 1}, {{"-j", "-1024"}, 1, 1}, {{"-j", "50%"}, 4, 1}, {{"-j", "100%"}, 8, 1},
		     {{"-j", "250%"}, 20, 2}, {{"-j", "1%"}, 1, 1}, {{"-j", "0%"}, 1, 1}, {{"-j", "1024%"}, 81, 10},
		     {{"-qj", "+1"}, 9, 2}, {{"--jobs=-1"}, 7, 1}, {{"--jobs", "75%"}, 6, 1}, {{"-j", "4", "-j+1"}, 9, 2}}) {
		const Parsed p = parse(row.args);
		SCOPED_TRACE(row.args.empty() ? "no -j" : row.args.back());
		ASSERT_TRUE(p.options) << p.err;
		EXPECT_EQ(resolve_threads(*p.options, 8), row.of8);
		EXPECT_EQ(resolve_threads(*p.options, 1), row.of1);
	}
	// No count, offset or share goes past the most threads there are.
	for (const char *j : {"+1", "200%", "1024%"})
		EXPECT_EQ(resolve_threads(*parse({"-j", j}).options, os::kMaxCpus), os::kMaxCpus) << j;
	// An offset downwards still counts from the machine's CPUs when these are at the limit.
	EXPECT_EQ(resolve_threads(*parse({"-j", "-1"}).options, os::kMaxCpus), os::kMaxCpus - 1);
}

TEST(BatchOptions, WhatIsWrongIsSaidInOneLine)
{
	// The message names the option as it was spelled, so -j and --jobs need a text each; -qj is
	// reported as -j.
	const std::string j = "-j wants N, +N, -N or N% with N from 0 to 1024";
	const std::string jobs = "--jobs wants N, +N, -N or N% with N from 0 to 1024";
	struct Row {
		std::vector<std::string> args;
		std::string says;
	};
	// A missing value ends the message after what is wanted, while a bad one is quoted, even when
	// empty. The bound of 1024 holds for the number as written, before any CPU count is known, so
	// +1025 and 1025% are refused too. Long names must be whole: --resum is unknown, not short for
	// --resume. In the last row -- turns both words after it into operands, and the second is one
	// list too many.
	for (const Row &row : std::vector<Row>{{{"-j"}, j}, {{"-qj"}, j}, {{"-j", "abc"}, j + ", not 'abc'"},
		     {{"-j", ""}, j + ", not ''"}, {{"-j1025"}, j + ", not '1025'"}, {{"-j", "+1025"}, j + ", not '+1025'"},
		     {{"-j", "-1025"}, j + ", not '-1025'"}, {{"-j", "1025%"}, j + ", not '1025%'"},
		     {{"-j", "99999999999999999999"}, j + ", not '99999999999999999999'"}, {{"-j", "+"}, j + ", not '+'"},
		     {{"-j", "%"}, j + ", not '%'"}, {{"-j", "+-1"}, j + ", not '+-1'"}, {{"-j", "+5%"}, j + ", not '+5%'"},
		     {{"-j", "5%%"}, j + ", not '5%%'"}, {{"-j", "1.5"}, j + ", not '1.5'"}, {{"-j", " 4"}, j + ", not ' 4'"},
		     {{"--jobs"}, jobs}, {{"--jobs="}, jobs + ", not ''"}, {{"--jobs=x"}, jobs + ", not 'x'"},
		     {{"--tag=1"}, "--tag takes no value, not '--tag=1'"},
		     {{"--dry-run=yes"}, "--dry-run takes no value, not '--dry-run=yes'"},
		     {{"--resume=log.tsv", "--joblog", "log.tsv"}, "--resume takes no value, not '--resume=log.tsv'"},
		     {{"--resume-failed="}, "--resume-failed takes no value, not '--resume-failed='"},
		     {{"--help=x"}, "--help takes no value, not '--help=x'"},
		     {{"--version=1"}, "--version takes no value, not '--version=1'"},
		     {{"--tags=1"}, "unknown option '--tags=1'"}, {{"--=x"}, "unknown option '--=x'"},
		     {{"--jobs4"}, "unknown option '--jobs4'"}, {{"--resum"}, "unknown option '--resum'"},
		     {{"--joblog"}, "--joblog wants a value"}, {{"--remaining"}, "--remaining wants a value"},
		     {{"--out"}, "--out wants a value"}, {{"--cut=x"}, "--cut wants a value"},
		     {{"--out=a.csv"}, "--out names the profiles of --cut"},
		     {{"--resume", "jobs.txt"}, "--resume wants --joblog FILE: the log of the run to resume"},
		     {{"--resume-failed", "--remaining", "left.txt"},
			     "--resume-failed wants --joblog FILE: the log of the run to resume"},
		     {{"--", "--joblog=log.tsv", "--resume"}, "one job list at most, not also '--resume'"}}) {
		const Parsed p = parse(row.args);
		SCOPED_TRACE(row.says);
		EXPECT_FALSE(p.options);
		// Compared whole, so a second message or a missing line feed fails as well.
		EXPECT_EQ(p.err, "lumacut-batch: " + row.says + "\n");
	}
}

} // namespace
} // namespace lumacut
