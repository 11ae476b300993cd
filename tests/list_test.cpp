// The job list's reader on its own: lines and NUL-separated fields, blank
// lines, jobs too long to keep, byte order marks, and a list that is none.
#include "app/batch/list.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumacut {
namespace {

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
				job.push_back(std::string("(").append(std::to_string(fields.count)).append(" fields)"));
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

} // namespace
} // namespace lumacut
