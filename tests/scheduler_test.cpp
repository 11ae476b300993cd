// lumacut-batch's parts on their own: the job list's reader, the scheduler
// driven by fake jobs that finish in any order, and the progress line with
// its clock faked.
#include "app/batch/template.hpp"
#include "app/batch/keys.hpp"
#include "app/batch/list.hpp"
#include "app/batch/progress.hpp"
#include "app/batch/scheduler.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumacut {
namespace {

// Text from parts, appended (GCC 12 warns wrongly about "literal" + string).
template <typename... Parts>
std::string cat(const Parts &...parts)
{
	std::string text;
	(text.append(parts), ...);
	return text;
}

// ---- the job list ----

struct ListRead {
	std::size_t left_over = 0;
	std::vector<std::size_t> numbers;
	NotAList not_a_list = NotAList::no;
};

std::vector<std::vector<std::string>> read_list(const std::string &bytes, bool nul, ListRead *read = nullptr,
	bool marks = false)
{
	test::TempDir dir;
	test::write_file(dir.file("jobs"), bytes);
	int err = 0;
	os::Handle h = os::open_input(dir.file("jobs").c_str(), err);
	std::vector<std::vector<std::string>> jobs;
	{
		JobList list(h, nul, false, marks);
		JobFields fields;
		std::size_t number = 0;
		while (list.next(fields, number) == JobList::Next::job) {
			if (read)
				read->numbers.push_back(number);
			else
				EXPECT_EQ(number, jobs.size() + 1);
			std::vector<std::string> job;
			if (fields.too_long)
				job.push_back("(too long)");
			if (fields.holds_nul)
				job.push_back("(NUL)");
			for (std::size_t i = 0; !fields.too_long && i < std::min<std::size_t>(fields.count, 4); ++i)
				job.push_back(fields.field(i));
			if (fields.count > 4)
				job.push_back(cat("(", std::to_string(fields.count), " fields)"));
			jobs.push_back(job);
		}
		if (read) {
			read->left_over = list.fields_left_over();
			read->not_a_list = list.not_a_list();
		}
	}
	os::close_input(h);
	return jobs;
}

using Jobs = std::vector<std::vector<std::string>>;

TEST(JobList, SplitsLinesAndFields)
{
	EXPECT_EQ(read_list("a\tb\tx\t1\nc\td\ty\t2\n", false), (Jobs{{"a", "b", "x", "1"}, {"c", "d", "y", "2"}}));
	EXPECT_EQ(read_list("a\tb\tx\t1", false), (Jobs{{"a", "b", "x", "1"}})) << "no final line feed";
	EXPECT_EQ(read_list("a\t\t\t\n", false), (Jobs{{"a", "", "", ""}})) << "empty fields";
	EXPECT_EQ(read_list("1\t2\t3\t4\t5\t6\n", false), (Jobs{{"1", "2", "3", "4", "(6 fields)"}}));
	EXPECT_EQ(read_list("", false), Jobs{});
}

TEST(JobList, NulSeparatedFieldsFourToAJob)
{
	using namespace std::string_literals;
	ListRead read;
	EXPECT_EQ(read_list("a\0b\0x\0001\0c\0d\0y\0002\0"s, true, &read), (Jobs{{"a", "b", "x", "1"}, {"c", "d", "y", "2"}}));
	EXPECT_EQ(read.left_over, 0u);
	read = {};
	EXPECT_EQ(read_list("a\tb\nc\0d\0x\0001\0e\0f\0"s, true, &read), (Jobs{{"a\tb\nc", "d", "x", "1"}, {"e", "f"}}));
	EXPECT_EQ(read.left_over, 2u) << "the list ends inside a job";
	read = {};
	EXPECT_EQ(read_list("a\0b\0x\0001\0tail"s, true, &read), (Jobs{{"a", "b", "x", "1"}, {"tail"}}));
	EXPECT_EQ(read.left_over, 1u);
}

// A job longer than four of the longest paths is kept as a usage line, and
// the list goes on at the next line end.
TEST(JobList, TooLongJobSkipsToItsEnd)
{
	const std::string huge(kMaxJobBytes + 100, 'p');
	EXPECT_EQ(read_list(huge + "\tb\tx\t1\nc\td\ty\t2\n", false), (Jobs{{"(too long)"}, {"c", "d", "y", "2"}}));
	using namespace std::string_literals;
	EXPECT_EQ(read_list(huge + "\0b\0x\0001\0c\0d\0y\0002\0"s, true), (Jobs{{"(too long)"}, {"c", "d", "y", "2"}}));
	// The limit counts the separators and not the line feed.
	const std::string fits(kMaxJobBytes - 6, 'p');
	EXPECT_EQ(read_list(fits + "\tb\tx\t1\nc\td\ty\t2", false), (Jobs{{fits, "b", "x", "1"}, {"c", "d", "y", "2"}}));
	EXPECT_EQ(read_list(fits + "p\tb\tx\t1\n", false), (Jobs{{"(too long)"}}));
	EXPECT_EQ(read_list(fits + "\tb\tx\t1\t\n", false), (Jobs{{"(too long)", "(5 fields)"}})) << "one byte over, a separator";
	EXPECT_EQ(read_list(std::string(kMaxJobBytes, 'p') + "\n", false), (Jobs{{std::string(kMaxJobBytes, 'p')}}));
	// Fields split by the list's 64 KiB reads, the limit too.
	const std::string blank(60000, '\n');
	ListRead read;
	EXPECT_EQ(read_list(blank + fits + "\tb\tx\t1\n" + blank.substr(10000) + huge + "\tb\tx\t1\nc\td\ty\t2\n",
			  false, &read),
		(Jobs{{fits, "b", "x", "1"}, {"(too long)"}, {"c", "d", "y", "2"}}));
	EXPECT_EQ(read.numbers, (std::vector<std::size_t>{60001, 110002, 110003}));
}

// Blank lines, empty or only a CR, are no jobs but keep their numbers; a
// CR before a job's line feed stays its last field's, as lumacut would get it.
TEST(JobList, BlankLinesSkippedAndCounted)
{
	ListRead read;
	EXPECT_EQ(read_list("\n\na\tb\tx\t1\n\r\n\t\nc\td\ty\t2\r\n\r", false, &read),
		(Jobs{{"a", "b", "x", "1"}, {"", ""}, {"c", "d", "y", "2\r"}}));
	EXPECT_EQ(read.numbers, (std::vector<std::size_t>{3, 5, 6}));
}

// A NUL byte in a line after the first read ends no field: the job is a
// usage line as a whole.
TEST(JobList, NulInALineMakesAUsageJob)
{
	using namespace std::string_literals;
	const std::string blank(100000, '\n');
	ListRead read;
	EXPECT_EQ(read_list(blank + "a.bmp\0x\tb\tx\t1\nc\td\ty\t2\n"s, false, &read),
		(Jobs{{"(NUL)", "a.bmp", "b", "x", "1"}, {"c", "d", "y", "2"}}));
	EXPECT_EQ(read.numbers, (std::vector<std::size_t>{100001, 100002}));
}

// Whether the next job is in memory already, so the reader may hand it on
// with the one before: its end has come, and a blank line ends no job.
TEST(JobList, KnowsWhenTheNextJobIsAtHand)
{
	using namespace std::string_literals;
	struct Case {
		std::string bytes;
		bool nul;
		std::vector<bool> after_each; // at hand after each job
	};
	for (const Case &c : {Case{"a\tb\tx\t1\nc\td\ty\t2\ne\tf\tx\t3", false, {true, false, false}},
		     Case{"a\tb\tx\t1\n\n\r\nc\td\ty\t2\n", false, {true, false}},
		     Case{"a\tb\tx\t1\n\n\r\n", false, {false}},
		     Case{"a\0b\0x\0" "1\0c\0d\0y\0" "2\0e\0"s, true, {true, false, false}}}) {
		SCOPED_TRACE(c.bytes);
		test::TempDir dir;
		test::write_file(dir.file("jobs"), c.bytes);
		int err = 0;
		os::Handle h = os::open_input(dir.file("jobs").c_str(), err);
		std::vector<bool> after_each;
		{
			JobList list(h, c.nul);
			EXPECT_FALSE(list.job_at_hand()) << "nothing read yet";
			JobFields fields;
			std::size_t number = 0;
			while (list.next(fields, number) == JobList::Next::job)
				after_each.push_back(list.job_at_hand());
		}
		os::close_input(h);
		EXPECT_EQ(after_each, c.after_each);
	}
}

// A list plainly not text is known by its first read, and gives no job.
TEST(JobList, NoListKnownFromTheFirstRead)
{
	using namespace std::string_literals;
	const std::string header = "BM\x46\0\0\0\0\0\0\0\x36\0\0\0"s;
	struct Row {
		std::string bytes;
		bool nul;
		NotAList is;
	};
	for (const Row &row : {Row{header + "\x28\0\0\0"s, false, NotAList::bitmap}, Row{header, true, NotAList::bitmap},
		     Row{"BM\t\0\0\0\0\0\0\0\x36\0\0\0\tx\t1\n"s, false, NotAList::nul_bytes},
		     Row{"BMP\tp.csv\tx\t1\nBM\0\0"s, false, NotAList::nul_bytes},
		     Row{"BMP\tp.csv\tx\t1\nBM\0\0"s, true, NotAList::no},
		     Row{"a.bmp\0p.csv\0x\0001\0"s, false, NotAList::nul_bytes},
		     Row{"a\0\t\0b\0\t\0x\0\t\0001\0\n\0"s, false, NotAList::utf16},
		     Row{"\0a\0\t\0b\0\t\0x\0\t\0001\0\n"s, false, NotAList::utf16},
		     Row{"\xff\xfe\x42\x30"s, false, NotAList::utf16},
		     Row{"a\tb\tx\t1\n"s, false, NotAList::no}}) {
		SCOPED_TRACE(testing::PrintToString(row.bytes));
		EXPECT_EQ(judge_first_read({reinterpret_cast<const std::uint8_t *>(row.bytes.data()), row.bytes.size()}, row.nul),
			row.is);
		ListRead read;
		const Jobs jobs = read_list(row.bytes, row.nul, &read);
		EXPECT_EQ(read.not_a_list, row.is);
		if (row.is != NotAList::no) {
			EXPECT_EQ(jobs, Jobs{});
		}
	}
}

// Text as UTF-16LE bytes.
std::string utf16le(std::u32string_view text)
{
	std::string bytes;
	const auto unit = [&](char32_t u) {
		bytes.push_back(static_cast<char>(u & 0xFF));
		bytes.push_back(static_cast<char>(u >> 8));
	};
	for (char32_t c : text) {
		if (c < 0x10000) {
			unit(c);
		} else {
			unit(0xD800 + ((c - 0x10000) >> 10));
			unit(0xDC00 + ((c - 0x10000) & 0x3FF));
		}
	}
	return bytes;
}

std::span<const std::uint8_t> bytes_of(const std::string &text)
{
	return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// A mark is decided once its bytes are there or cannot be: a read that has
// brought part of one waits for the rest.
TEST(ByteOrderMark, KnownFromTheListsFirstBytes)
{
	using namespace std::string_literals;
	struct Row {
		std::string bytes;
		bool more_may_come;
		ListText text;
		std::size_t size;
		bool undecided;
	};
	for (const Row &row : {Row{"\xEF\xBB\xBF" "a\tb"s, true, ListText::utf8, 3, false},
		     Row{"\xFF\xFE" "a\0"s, true, ListText::utf16le, 2, false},
		     Row{"\xEF\xBB"s, true, ListText::bytes, 0, true}, Row{"\xFF"s, true, ListText::bytes, 0, true},
		     Row{"\xEF\xBB"s, false, ListText::bytes, 0, false}, Row{"\xEF\xBBx"s, true, ListText::bytes, 0, false},
		     Row{"\xFE\xFF\0a"s, true, ListText::bytes, 0, false}, Row{"a\tb"s, true, ListText::bytes, 0, false}}) {
		SCOPED_TRACE(testing::PrintToString(row.bytes));
		const ByteOrderMark mark = byte_order_mark(bytes_of(row.bytes), row.more_may_come);
		EXPECT_EQ(mark.text, row.text);
		EXPECT_EQ(mark.size, row.size);
		EXPECT_EQ(mark.undecided, row.undecided);
	}
}

// One character of UTF-16LE at a time, as UTF-8: a pair of surrogates is one
// character, and a piece of one waits for more unless the list has ended.
TEST(ByteOrderMark, Utf16CharactersAsUtf8)
{
	using namespace std::string_literals;
	struct Row {
		std::string bytes;
		bool more_may_come;
		std::string utf8; // empty: waits for more
		std::size_t used;
	};
	const std::string replacement = "\xEF\xBF\xBD";
	for (const Row &row : {Row{"A\0B\0"s, true, "A", 2}, Row{"\x3F\x04"s, true, "\xD0\xBF", 2},
		     Row{"\xAC\x20"s, false, "\xE2\x82\xAC", 2}, Row{utf16le(U"\U0001F600"), false, "\xF0\x9F\x98\x80", 4},
		     Row{"A"s, true, "", 0}, Row{"A"s, false, replacement, 1},
		     Row{"\x3D\xD8"s, true, "", 0}, Row{"\x3D\xD8\x00"s, true, "", 0},
		     Row{"\x3D\xD8"s, false, replacement, 2}, Row{"\x3D\xD8x\0"s, true, replacement, 2},
		     Row{"\x00\xDE" "A\0"s, true, replacement, 2}, Row{""s, false, "", 0}}) {
		SCOPED_TRACE(testing::PrintToString(row.bytes));
		std::uint8_t out[4] = {};
		std::size_t used = 99;
		const std::size_t n = utf16le_character(bytes_of(row.bytes), row.more_may_come, out, used);
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), n), row.utf8);
		EXPECT_EQ(used, row.used);
	}
}

// Where asked for, a list starting with a byte order mark is read as the
// text it says, its jobs as UTF-8; without one, or unasked, bytes are bytes.
TEST(JobList, ByteOrderMarkSaysHowToReadTheList)
{
	using namespace std::string_literals;
	const std::string utf8_mark = "\xEF\xBB\xBF", utf16_mark = "\xFF\xFE";
	const std::string pe = "\xD0\xBF", smile = "\xF0\x9F\x98\x80", replacement = "\xEF\xBF\xBD";
	struct Row {
		std::string bytes;
		bool marks;
		Jobs jobs;
		NotAList is;
	};
	for (const Row &row : {
		     Row{utf8_mark + pe + ".bmp\tp.csv\tx\t1\n", true, {{pe + ".bmp", "p.csv", "x", "1"}}, NotAList::no},
		     Row{utf16_mark + utf16le(U"a.bmp\t\u043f\U0001F600.csv\tx\t1\r\n\r\nb\tc\ty\t2\r\n"), true,
			     {{"a.bmp", pe + smile + ".csv", "x", "1\r"}, {"b", "c", "y", "2\r"}}, NotAList::no},
		     Row{"a\tb\tx\t1\n", true, {{"a", "b", "x", "1"}}, NotAList::no},
		     Row{utf8_mark, true, {}, NotAList::no}, Row{utf16_mark, true, {}, NotAList::no},
		     Row{utf16_mark + utf16le(U"a\tb\tx\t1") + "A", true, {{"a", "b", "x", "1" + replacement}}, NotAList::no},
		     Row{utf16_mark + "\x3D\xD8" + utf16le(U"\tb\tx\t1"), true, {{replacement, "b", "x", "1"}}, NotAList::no},
		     Row{utf16le(U"a\tb\tx\t1\n"), true, {}, NotAList::utf16},
		     Row{"\xFE\xFF" + utf16le(U"a\tb\tx\t1\n"), true, {}, NotAList::utf16},
		     Row{utf8_mark + "a\tb\tx\t1\n", false, {{utf8_mark + "a", "b", "x", "1"}}, NotAList::no},
		     Row{utf16_mark + utf16le(U"a\tb\tx\t1\n"), false, {}, NotAList::utf16}}) {
		SCOPED_TRACE(testing::PrintToString(row.bytes));
		ListRead read;
		EXPECT_EQ(read_list(row.bytes, false, &read, row.marks), row.jobs);
		EXPECT_EQ(read.not_a_list, row.is);
	}
}

// A character split between two reads of a UTF-16 list is still one; the
// lines before it are counted in characters, not bytes.
TEST(JobList, Utf16CharacterAcrossReads)
{
	const std::size_t blank = 32766; // the emoji's surrogates straddle the 64 KiB read
	const std::string bytes = "\xFF\xFE" + utf16le(std::u32string(blank, U'\n') + U"\U0001F600.bmp\tp\tx\t1\n");
	ListRead read;
	EXPECT_EQ(read_list(bytes, false, &read, true), (Jobs{{"\xF0\x9F\x98\x80.bmp", "p", "x", "1"}}));
	EXPECT_EQ(read.numbers, (std::vector<std::size_t>{blank + 1}));
}

// The progress line's total counts a UTF-16 list's line feeds in its units,
// whatever bytes its characters hold, and however its chunks split them.
TEST(LineEnds, CountsLinesInTheListsOwnText)
{
	using namespace std::string_literals;
	struct Row {
		std::string bytes;
		bool nul, marks;
		std::uint64_t lines;
	};
	const std::string mark = "\xFF\xFE";
	for (const Row &row : {Row{"a\tb\tx\t1\nc\td\ty\t2\n", false, true, 2}, Row{"a\nb", false, true, 2},
		     Row{"", false, true, 0}, Row{"\n", false, true, 1}, Row{"a\0b\0x\0001\0"s, true, true, 4},
		     Row{mark + utf16le(U"\u040a\t\u010a\tx\t1\n\u0a0a\tb\tx\t2\n"), false, true, 2},
		     Row{mark + utf16le(U"a\tb\tx\t1\nc"), false, true, 2}, Row{mark, false, true, 0},
		     Row{"\xEF\xBB\xBF", false, true, 0}, Row{"\xEF\xBB\xBF" "a\n", false, true, 1},
		     Row{"\xEF\xBB", false, true, 1}, Row{"\xEF\n", false, true, 1},
		     Row{mark + utf16le(U"\u040a\n"), false, false, 3}}) {
		SCOPED_TRACE(testing::PrintToString(row.bytes));
		LineEnds whole(row.nul, row.marks), bytewise(row.nul, row.marks);
		whole.count(bytes_of(row.bytes));
		for (std::size_t i = 0; i < row.bytes.size(); ++i)
			bytewise.count(bytes_of(row.bytes).subspan(i, 1));
		EXPECT_EQ(whole.lines(), row.lines);
		EXPECT_EQ(bytewise.lines(), row.lines);
	}
}

// ---- the profile template of --cut ----

TEST(CutTemplate, ReplacementStrings)
{
	struct Row {
		const char *pattern, *path, *name;
	};
	for (const Row &row : {Row{"{}", "scans/a.b/s1.bmp", "scans/a.b/s1.bmp"}, Row{"{.}", "scans/a.b/s1.bmp", "scans/a.b/s1"},
		     Row{"{/}", "scans/a.b/s1.bmp", "s1.bmp"}, Row{"{//}", "scans/a.b/s1.bmp", "scans/a.b"},
		     Row{"{/.}", "scans/a.b/s1.bmp", "s1"}, Row{"{.}", "scans/a.b/s1", "scans/a.b/s1"},
		     Row{"{.}", "s.tar.bmp", "s.tar"}, Row{"{//}", "s1.bmp", "."}, Row{"{//}", "/s1.bmp", "/"},
		     Row{"{/}", "s1.bmp", "s1.bmp"}, Row{"{.}", ".hidden", ""},
		     Row{"out/{/.}-{//}.csv", "in/s1.bmp", "out/s1-in.csv"}, Row{"{{.}}", "a.bmp", "{a}"},
		     Row{"{x}{.}", "a.bmp", "{x}a"}, Row{"{.}-x20.csv", "scans/s1.bmp", "scans/s1-x20.csv"}}) {
		SCOPED_TRACE(cat(row.pattern, " ", row.path));
		std::string name;
		EXPECT_TRUE(fill_template(row.pattern, row.path, name));
		EXPECT_EQ(name, row.name);
	}
	std::string name;
	EXPECT_FALSE(fill_template("p.csv", "a.bmp", name)) << "every job would write p.csv";
	EXPECT_FALSE(fill_template("{x}.csv", "a.bmp", name));
	EXPECT_EQ(default_template("xray", "020"), "{.}-xray020.csv") << "axis and index as given";
}

// ---- the keys ----

JobFields fields_of(const std::vector<std::string> &parts)
{
	JobFields f;
	for (const std::string &part : parts) {
		f.starts[f.count++] = f.text.size();
		f.text.append(part).push_back('\0');
	}
	return f;
}

TEST(JobKeys, SharedFilesOrderJobsAndTheNullDeviceOrdersNone)
{
	test::TempDir dir;
	test::write_file(dir.file("in.bmp"), std::string("BM"));
	const JobKeys a = keys_of(fields_of({dir.file("in.bmp"), dir.file("p.csv"), "x", "1"}));
	const JobKeys b = keys_of(fields_of({dir.file("p.csv"), dir.file("q.csv"), "x", "1"}));
	const JobKeys c = keys_of(fields_of({dir.file("in.bmp"), dir.file("r.csv"), "x", "1"}));
	EXPECT_TRUE(must_follow(b, a)) << "b reads what a writes";
	EXPECT_FALSE(must_follow(c, a)) << "both only read in.bmp";
	// No job of a batch makes a folder: a profile in one that does not
	// exist shares no file with anyone, and holds no later job back.
	const JobKeys lost = keys_of(fields_of({dir.file("in.bmp"), dir.file("missing/p.csv"), "x", "1"}));
	EXPECT_FALSE(lost.barrier);
	EXPECT_FALSE(must_follow(c, lost)) << "a folder that does not exist orders nothing";
	EXPECT_FALSE(must_follow(lost, a));
#ifndef _WIN32
	const JobKeys null_a = keys_of(fields_of({dir.file("in.bmp"), "/dev/null", "x", "1"}));
	const JobKeys null_b = keys_of(fields_of({dir.file("in.bmp"), "/dev/null", "y", "0"}));
	EXPECT_FALSE(must_follow(null_b, null_a)) << "/dev/null orders no jobs";
	const JobKeys proc = keys_of(fields_of({dir.file("in.bmp"), "/proc/self/fd/1", "x", "1"}));
	EXPECT_TRUE(proc.barrier) << "a name through /proc";
	// What a job reads from a FIFO or device is gone: it can never run a
	// second time, so it runs alone, where no other job holds what it lacks.
	ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
	EXPECT_TRUE(keys_of(fields_of({dir.file("fifo"), dir.file("f.csv"), "x", "1"})).barrier) << "a FIFO";
	EXPECT_TRUE(keys_of(fields_of({"/dev/zero", dir.file("z.csv"), "x", "1"})).barrier) << "a device";
	EXPECT_FALSE(keys_of(fields_of({dir.file("in.bmp"), dir.file("fifo"), "x", "1"})).barrier)
		<< "a FIFO profile is opened only once the cut is done";
	// A link to a profile and the profile's own name meet, though a job
	// between their keying replaced the profile with a new inode.
	test::write_file(dir.file("t.csv"), "old");
	ASSERT_EQ(::symlink("t.csv", dir.file("link.csv").c_str()), 0);
	const JobKeys by_name = keys_of(fields_of({dir.file("in.bmp"), dir.file("t.csv"), "x", "1"}));
	test::write_file(dir.file("new.csv"), "new");
	ASSERT_EQ(::rename(dir.file("new.csv").c_str(), dir.file("t.csv").c_str()), 0);
	const JobKeys by_link = keys_of(fields_of({dir.file("in.bmp"), dir.file("link.csv"), "x", "1"}));
	EXPECT_TRUE(must_follow(by_link, by_name)) << "both write t.csv";
	EXPECT_FALSE(by_link.barrier);
#endif
	const JobKeys usage = keys_of(fields_of({dir.file("in.bmp"), dir.file("p.csv"), "x"}));
	EXPECT_FALSE(must_follow(usage, a)) << "a usage line touches no file";
}

// ---- the scheduler ----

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
	int memory_shortages = 0; // reads that find no memory, first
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

SchedulerHooks hooks_for(Fakes &fakes)
{
	fakes.runs.assign(fakes.jobs.size(), 0);
	fakes.worker.assign(fakes.jobs.size(), 0);
	SchedulerHooks hooks;
	hooks.context = &fakes;
	hooks.read = [](void *c, std::unique_ptr<Job> &job) {
		Fakes &f = *static_cast<Fakes *>(c);
		if (f.memory_shortages > 0) {
			--f.memory_shortages;
			return SchedulerHooks::Read::no_memory;
		}
		if (f.next == f.jobs.size())
			return SchedulerHooks::Read::end;
		job = std::make_unique<Job>();
		job->number = f.next + 1;
		job->keys = f.jobs[f.next++].keys;
		return SchedulerHooks::Read::job;
	};
	hooks.at_hand = [](void *) { return true; }; // the list is in memory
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
	hooks.idle = [](void *c) { ++static_cast<Fakes *>(c)->idles; };
	return hooks;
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

// Keys each job as its fake says, on the workers.
void key_as_listed(void *context, Job &job)
{
	job.keys = static_cast<Fakes *>(context)->jobs[job.number - 1].keys;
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
// time, keyed by the workers or by the reader: those that share a file
// still run in job order, and all print in it.
TEST(Scheduler, SmallJobsSharingFilesKeepTheirOrder)
{
	constexpr std::size_t kJobs = 3000;
	for (bool workers_key : {false, true}) {
		SCOPED_TRACE(workers_key);
		Fakes fakes;
		for (std::size_t i = 0; i < kJobs; ++i)
			fakes.jobs.push_back({.keys = {.reads = {200 + (i * 5) % 17, 0}, .writes = {200 + i % 17, 0}}});
		SchedulerHooks hooks = hooks_for(fakes);
		if (workers_key)
			hooks.key = key_as_listed;
		run_jobs(hooks, 8);
		expect_shared_files_in_order(fakes);
	}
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
	SchedulerHooks hooks = hooks_for(fakes);
	hooks.key = key_as_listed;
	run_jobs(hooks, 8);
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
	hooks.stop_at_failure = true;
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
		// job 0 has printed.
		const bool two = workers == 2;
		fakes.jobs = std::vector<FakeJob>{{.waits_for = two ? "start 1" : "", .status = 2}, {.waits_for = two ? "printed 0" : ""}, {}, {}};
		SchedulerHooks hooks = hooks_for(fakes);
		hooks.stop_at_failure = true;
		const SchedulerResult result = run_jobs(hooks, workers);
		EXPECT_TRUE(result.stopped);
		EXPECT_EQ(fakes.printed, in_order(workers)) << "with two, job 1 ran beside the failure and printed";
		EXPECT_EQ(fakes.at("start 2"), fakes.events.size()) << "no job after the failure starts";
	}
}

// Short of the batch's own memory: waits for other jobs to free some; with
// none left running the batch ends, after printing what came before.
TEST(Scheduler, ShortOfMemoryWaitsOrEndsTheBatch)
{
	Fakes fakes;
	fakes.jobs = std::vector<FakeJob>{{.waits_for = "end 1"}, {.first_end = RunEnd::short_of_memory}, {}};
	SchedulerResult result = run_jobs(hooks_for(fakes), 3);
	EXPECT_FALSE(result.out_of_memory);
	EXPECT_EQ(fakes.runs[1], 2);
	EXPECT_EQ(fakes.printed, in_order(3));

	for (unsigned workers : {1u, 3u}) {
		SCOPED_TRACE(workers);
		Fakes stuck;
		// Job 1 is short again when it runs alone: it waits for job 0,
		// and job 2 for it.
		stuck.jobs = std::vector<FakeJob>{{.keys = {.writes = {7, 0}}},
			{.run_ms = 10, .keys = {.reads = {7, 0}}, .first_end = RunEnd::short_of_memory, .short_runs = 2},
			{.keys = {.barrier = true}}};
		result = run_jobs(hooks_for(stuck), workers);
		EXPECT_TRUE(result.out_of_memory);
		EXPECT_EQ(stuck.printed, "job 0\n");
	}
}

// The reader finds no memory for a job: it waits for a job to be printed,
// and with none in flight the batch ends.
TEST(Scheduler, ReaderShortOfMemory)
{
	Fakes fakes;
	fakes.jobs = std::vector<FakeJob>{{}, {}};
	fakes.memory_shortages = 1;
	SchedulerResult result = run_jobs(hooks_for(fakes), 4);
	EXPECT_TRUE(result.out_of_memory) << "nothing in flight to free any";
	EXPECT_EQ(fakes.printed, "");
}

// ---- the progress line ----

std::uint64_t fake_now = 0;
unsigned fake_columns = 0;

TEST(Progress, RedrawsTenTimesASecondAtMostAndErases)
{
	const std::uint64_t start = 5'000'000'000;
	auto at = [&](double seconds) { fake_now = start + static_cast<std::uint64_t>(seconds * 1e9 + 0.5); };
	at(0);
	Output err;
	Progress progress(err, [] { return fake_now; }, [] { return fake_columns; });
	at(0.05);
	progress.update(3, 0);
	EXPECT_EQ(err.text(), "") << "not in the first tenth of a second";
	at(0.2);
	progress.update(30, 1);
	EXPECT_EQ(err.text(), "\rlumacut-batch: 30 jobs done, 1 failed, 150 jobs/s, 0.2 s");
	err.clear();
	at(0.25);
	progress.update(40, 1);
	EXPECT_EQ(err.text(), "") << "too soon";
	progress.set_total(1000);
	at(0.3);
	progress.update(50, 1);
	const std::string widest = "lumacut-batch: 5% 50 of 1000 jobs done, 1 failed, 167 jobs/s, 6 s left";
	EXPECT_EQ(err.text(), cat("\r", widest));
	err.clear();
	progress.set_total(0);
	at(1.3);
	progress.update(9, 0);
	const std::string shorter = "lumacut-batch: 9 jobs done, 0 failed, 7 jobs/s, 1.3 s";
	EXPECT_EQ(err.text(), cat("\r", shorter, std::string(widest.size() - shorter.size(), ' '))) << "what is left is blanked";
	err.clear();
	progress.erase();
	EXPECT_EQ(err.text(), cat("\r", std::string(widest.size(), ' '), "\r"));
}

// A line as wide as the terminal would wrap, and each redraw would leave a
// row behind: it stops one column short, dropping the least important parts
// first and keeping the done and failed counts, and follows a resize.
TEST(Progress, FitsTheTerminal)
{
	struct Row {
		unsigned columns;
		const char *line;
	};
	for (const Row &row : {Row{80, "lumacut-batch: 10% 100 of 1000 jobs done, 1 failed, 500 jobs/s, 2 s left"},
		     Row{61, "lumacut-batch: 10% 100 of 1000 jobs done, 1 failed, 2 s left"},
		     Row{50, "10% 100 of 1000 jobs done, 1 failed, 2 s left"}, Row{40, "10% 100 jobs done, 1 failed, 2 s left"},
		     Row{30, "100 jobs done, 1 failed"}, Row{20, "100 done, 1 failed"}, Row{10, "100 done,"}}) {
		SCOPED_TRACE(row.columns);
		fake_columns = row.columns;
		fake_now = 0;
		Output line;
		Progress progress(line, [] { return fake_now; }, [] { return fake_columns; });
		progress.set_total(1000);
		fake_now = 200'000'000;
		progress.update(100, 1);
		EXPECT_EQ(line.text(), cat("\r", row.line));
	}
	fake_now = 0;
	Output err;
	Progress progress(err, [] { return fake_now; }, [] { return fake_columns; });
	fake_columns = 80;
	fake_now = 200'000'000;
	progress.update(30, 1);
	err.clear();
	fake_columns = 10;
	progress.erase();
	EXPECT_EQ(err.text(), cat("\r", std::string(9, ' '), "\r")) << "blanks stop short too";
	fake_columns = 0;
}

// Held for output on the same terminal, the line is not drawn; a run that
// drew it ends with one line of what happened, one that did not says nothing.
TEST(Progress, HoldsForOutputAndEndsWithALine)
{
	fake_now = 0;
	fake_columns = 0;
	Output err;
	Progress progress(err, [] { return fake_now; }, [] { return fake_columns; });
	fake_now = 200'000'000;
	progress.update(5, 0);
	err.clear();
	progress.hold();
	EXPECT_EQ(err.text(), cat("\r", std::string(std::string("lumacut-batch: 5 jobs done, 0 failed, 25 jobs/s, 0.2 s").size(), ' '), "\r"));
	err.clear();
	fake_now = 400'000'000;
	progress.update(6, 1);
	EXPECT_EQ(err.text(), "") << "held";
	progress.release();
	progress.update(6, 1);
	EXPECT_EQ(err.text(), "\rlumacut-batch: 6 jobs done, 1 failed, 15 jobs/s, 0.4 s");
	err.clear();
	fake_now = 1'500'000'000;
	progress.finish(9, 1);
	EXPECT_TRUE(err.text().ends_with("\rlumacut-batch: 9 jobs done, 1 failed, in 1.5 s\n")) << err.text();

	Output quiet;
	Progress unseen(quiet, [] { return fake_now; }, [] { return fake_columns; });
	unseen.finish(3, 0);
	EXPECT_EQ(quiet.text(), "") << "never drawn: silent";
}

} // namespace
} // namespace lumacut
