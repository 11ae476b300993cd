// End to end: the built binary, compared byte for byte: what it prints, its
// exit status and the profile file it leaves.
#include "bitmap_builder.hpp"
#include "cases.hpp"
#include "expected_messages.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumacut {
namespace {

using test::BitmapLayout;

using test::console;

std::string program()
{
	return test::program_path(LUMACUT_EXE);
}

using test::kReadError;
using test::kUsage;

// In args and expectations, {in}, {out} and {dir} stand for the input
// path, the profile path and the test's folder.
struct Case {
	// Doubles as the GoogleTest parameter name, so it must be unique in the table and made of
	// letters, digits and underscores.
	std::string name;
	std::optional<std::vector<std::uint8_t>> input; // written to {in}
	std::vector<std::string> args;
	int status;
	// May contain the placeholders; they are filled in just before the comparison, because the
	// temporary folder is not known when the table is built.
	std::string out;
	std::optional<std::string> profile; // nullopt: {out} is left as it was
	// Defaulted so that a table entry can stop at profile; with both left nullopt, {out} must
	// still be absent after the run.
	std::optional<std::string> existing = std::nullopt; // {out}'s content before the run
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// What a run prints before the cut line, for the input {in}.
std::string report(const BitmapLayout &layout)
{
	// The token stays in the text here and becomes a real path in expand().
	return test::report(layout, "{in}");
}

// The cut line shows just the first letter of the axis, so "xray" with index 5 expects "cut x = 5
// " with a space before the newline. The index as typed and as printed are separate parameters
// because the two texts can differ.
Case cut_case(std::string name, const BitmapLayout &layout, const std::string &axis,
	const std::string &index, const std::string &shown, const std::vector<int> &values)
{
	return Case{name, test::make_bitmap(layout), {"{in}", "{out}", axis, index}, 0,
		report(layout) + "cut " + axis.substr(0, 1) + " = " + shown + " \n", test::profile_text(values)};
}

// An axis that selects no cut is still a success: status 0 and no cut line. The expected profile
// is an empty string rather than nullopt, so the file has to exist and hold nothing.
Case no_cut_case(std::string name, const BitmapLayout &layout, const std::string &axis)
{
	return Case{name, test::make_bitmap(layout), {"{in}", "{out}", axis, "1"}, 0, report(layout), ""};
}

// Puts known content at {out} before the run and leaves profile as nullopt, so each case built
// here also proves that a failed run keeps an earlier profile.
Case failure(std::string name, std::optional<std::vector<std::uint8_t>> input, std::vector<std::string> args,
	std::string out)
{
	return Case{name, std::move(input), std::move(args), 1, std::move(out), std::nullopt, "kept\r\n"};
}

// For failures found after the headers were accepted: the report and the cut line are expected
// first, then the message.
Case cut_failure(std::string name, const BitmapLayout &layout, const std::string &axis,
	const std::string &index, const std::string &shown, const std::string &message)
{
	return failure(name, test::make_bitmap(layout), {"{in}", "{out}", axis, index},
		report(layout) + "cut " + axis.substr(0, 1) + " = " + shown + " \n" + message);
}

// Shorthand for an index that is printed exactly as it was typed.
Case cut_failure(std::string name, const BitmapLayout &layout, const std::string &axis,
	const std::string &index, const std::string &message)
{
	return cut_failure(std::move(name), layout, axis, index, index, message);
}

// Builds the whole table when the tests are registered, before any of them runs. Hence it holds
// placeholders and in-memory bitmaps, and touches no files.
std::vector<Case> cases()
{
	const BitmapLayout layout = BitmapLayout{.width = 9, .height = 4};
	// Column 0 is a valid request, so a case using these arguments fails because of its input and
	// not because of its index.
	const std::vector<std::string> run = {"{in}", "{out}", "x", "0"};
	// Index 4294967416 is 2^32 + 120 and its picture is 130 columns wide: an index cut to 32 bits
	// would become 120 and wrongly succeed. The negative-width pair shows that a row and a column
	// of such a picture fail with different messages.
	std::vector<Case> all = {
		{"no_arguments", std::nullopt, {}, 2, kUsage, std::nullopt},
		{"three_arguments", test::make_bitmap(layout), {"{in}", "{out}", "x"}, 2, kUsage, std::nullopt},
		{"five_arguments", test::make_bitmap(layout), {"{in}", "{out}", "x", "0", "extra"}, 2, kUsage,
			std::nullopt},

		cut_case("axis_word", layout, "xray", "5", "5", test::column_of(layout, 5)),
		no_cut_case("axis_upper_x", layout, "X"),
		no_cut_case("axis_upper_y", layout, "Y"),
		no_cut_case("axis_z", layout, "z"),
		no_cut_case("axis_empty", layout, ""),
		cut_case("row_top", layout, "y", "0", "0", test::row_of(layout, 0)),
		cut_case("row_bottom", layout, "y", "3", "3", test::row_of(layout, 3)),
		cut_case("column_last", layout, "x", "8", "8", test::column_of(layout, 8)),

		failure("missing_input", std::nullopt, run, "file name [{in}]\n" + kReadError),
		failure("input_is_a_folder", std::nullopt, {"{dir}", "{out}", "x", "0"},
			"file name [{dir}]\n" + kReadError),
		failure("input_is_dev_null", std::nullopt, {"/dev/null", "{out}", "x", "0"},
			"file name [/dev/null]\n" + kReadError),
		failure("empty_input_path", std::nullopt, {"", "{out}", "x", "0"}, "file name []\n" + kReadError),
		cut_failure("column_past_width", layout, "x", "9",
			"index 9 is outside the picture: columns run from 0 to 8\n"),
		cut_failure("row_past_height", layout, "y", "4", "index 4 is outside the picture: rows run from 0 to 3\n"),
		cut_failure("index_beyond_32_bits", BitmapLayout{.width = 130, .height = 2}, "x", "4294967416",
			"index 4294967416 is outside the picture: columns run from 0 to 129\n"),
		cut_failure("negative_width_row", BitmapLayout{.width = -9, .height = 4}, "y", "0", "negative biWidth: no row can be cut\n"),
		cut_failure("negative_width_column", BitmapLayout{.width = -9, .height = 4}, "x", "0",
			"index 0 is outside the picture: it has no columns\n"),
		failure("profile_folder_missing", test::make_bitmap(layout), {"{in}", "{dir}/none/line.csv", "x", "0"},
			report(layout) + "cut x = 0 \ncannot create profile file [{dir}/none/line.csv]: No such file or directory\n"),
		failure("profile_is_input", test::make_bitmap(layout), {"{in}", "{in}", "z", "0"},
			report(layout) + "profile file [{in}] is the input bitmap: not written\n"),
		failure("profile_is_input_by_another_path", test::make_bitmap(layout), {"{in}", "{dir}/./in.bmp", "x", "0"},
			report(layout) + "cut x = 0 \nprofile file [{dir}/./in.bmp] is the input bitmap: not written\n"),
		Case{"profile_on_full_disk", test::make_bitmap(layout), {"{in}", "/dev/full", "x", "0"}, 1,
			report(layout) + "cut x = 0 \ncannot write profile file [/dev/full]: No space left on device\n",
			std::nullopt},
	};

	// These files are refused while loading, so r.out follows the file name line directly and no
	// cut line is expected.
	for (const test::LoadRejection &r : test::load_rejections())
		all.push_back(failure(r.name, r.file, run, "file name [{in}]\n" + r.out));
	// The headers promise 4 rows and the file stores 3. The load accepts that, so the full report
	// and the cut line appear before the cut fails.
	all.push_back(cut_failure("rows_missing_from_file", BitmapLayout{.width = 9, .height = 4, .stored_rows = 3}, "x",
		"0", "pixel data lies outside the file\n"));

	// Index texts, through the real argument vector (and on Windows its
	// quoting): a column of a picture wide enough for the largest in range.
	const BitmapLayout wide{.width = 13, .height = 2};
	for (const test::IndexText &i : test::index_texts()) {
		const std::string name = std::string("index_") + i.name;
		// The width is 13, so values 0 to 12 must give a cut and all others the range message. The
		// check also makes the narrowing cast to int below lossless.
		if (i.value >= 0 && i.value < wide.width)
			all.push_back(cut_case(name, wide, "x", i.text, i.shown, test::column_of(wide, static_cast<int>(i.value))));
		else
			all.push_back(cut_failure(name, wide, "x", i.text, i.shown,
				"index " + i.shown + " is outside the picture: columns run from 0 to 12\n"));
	}

	// Bytes a text-mode read would mangle: 0x1A ends a text file on Windows,
	// and CR LF would shrink to LF.
	BitmapLayout control{.width = 6, .height = 3};
	// Each pixel holds the same three bytes in a rotated order. Column 0 meets x + y = 0, 1, 2 and
	// row 1 meets 1 to 6, so both cuts below pass through all three pixels.
	control.pixel = [](int x, int y) {
		const test::Pixel pixels[] = {{0x1A, 0x0D, 0x0A}, {0x0D, 0x0A, 0x1A}, {0x0A, 0x1A, 0x0D}};
		return pixels[(x + y) % 3];
	};
	all.push_back(cut_case("control_bytes_column", control, "x", "0", "0", test::column_of(control, 0)));
	all.push_back(cut_case("control_bytes_row", control, "y", "1", "1", test::row_of(control, 1)));

	// Layouts the cut must find its way through, read from a real file: its
	// last column and its last row.
	for (const BitmapLayout &padded : test::padded_layouts()) {
		// A minus sign is not allowed in a test name, so a height of -3 is spelled "minus_3".
		const std::string name = "width_" + std::to_string(padded.width) + "_height_" +
			(padded.height < 0 ? "minus_" : "") + std::to_string(std::abs(padded.height));
		// A negative height still means that many rows: -3 gives last_row 2.
		const int last_column = padded.width - 1, last_row = std::abs(padded.height) - 1;
		all.push_back(cut_case(name + "_column", padded, "x", std::to_string(last_column), std::to_string(last_column),
			test::column_of(padded, last_column)));
		all.push_back(cut_case(name + "_row", padded, "y", std::to_string(last_row), std::to_string(last_row),
			test::row_of(padded, last_row)));
	}
	// The first entry spells out std::pair so that the element type can be deduced for the bare
	// braces after it. In the last variant a row of 5 three-byte pixels takes 15 bytes and is
	// padded to 16, so a trim of 1 removes just the final padding byte.
	for (auto [name, variant] : {std::pair{"header_108", BitmapLayout{.width = 9, .height = 4, .info_size = 108}},
		     {"header_124", BitmapLayout{.width = 9, .height = 4, .info_size = 124}},
		     {"gap", BitmapLayout{.width = 9, .height = 4, .gap = 10}},
		     {"extra_bytes", BitmapLayout{.width = 9, .height = 4, .extra = 1000}},
		     {"top_down", BitmapLayout{.width = 9, .height = -4}},
		     {"last_row_unpadded", BitmapLayout{.width = 5, .height = 3, .trim = 1}}}) {
		// Column 4 and row 2 exist in each of these variants; in the 5 by 3 one they are the last
		// column and the last row.
		all.push_back(cut_case(std::string(name) + "_column", variant, "x", "4", "4", test::column_of(variant, 4)));
		all.push_back(cut_case(std::string(name) + "_row", variant, "y", "2", "2", test::row_of(variant, 2)));
	}
	return all;
}

// The real paths behind the placeholders, for one test's temporary folder.
struct Paths {
	std::string in, out, dir;
};

// Replaces each placeholder wherever it occurs and leaves other text alone: "{dir}/./in.bmp"
// changes in its folder part, "/dev/null" not at all.
std::string expand(std::string text, const Paths &paths)
{
	// The search restarts from the beginning after each replacement and ends when the token is
	// gone, so a path must not contain the token it stands in for.
	for (auto [token, value] : {std::pair{"{in}", paths.in}, {"{out}", paths.out}, {"{dir}", paths.dir}})
		for (std::size_t at; (at = text.find(token)) != std::string::npos;)
			text.replace(at, std::string_view(token).size(), value);
	return text;
}

class EndToEnd : public testing::TestWithParam<Case> {};

// Runs one table entry: lay out the files, fill in the placeholders, run the binary, then compare
// output, status, profile and input.
TEST_P(EndToEnd, ConsoleStatusAndFileAreExact)
{
	const Case &c = GetParam();
	test::TempDir dir;
	// These are just names so far. Cases such as missing_input rely on nothing being created here.
	Paths paths{dir.file("in.bmp"), dir.file("line.csv"), dir.path.string()};
	if (c.input)
		test::write_file(paths.in, *c.input);
	if (c.existing)
		test::write_file(paths.out, *c.existing);
	std::vector<std::string> args;
	for (const std::string &a : c.args)
		args.push_back(expand(a, paths));

#ifdef _WIN32
	// Looks at the unexpanded arguments, where a device path is written literally.
	for (const std::string &a : c.args)
		if (a.starts_with("/dev/"))
			GTEST_SKIP() << "no " << a << " on Windows";
#endif
	test::RunResult result = test::run_program(program(), args);
	EXPECT_EQ(result.out, console(expand(c.out, paths)));
	EXPECT_EQ(result.status, c.status);
	// With no profile expected, the file must match what was there before, including not being
	// there.
	EXPECT_EQ(test::read_file(paths.out), c.profile ? c.profile : c.existing);
	if (c.input) {
		// Matters most for the cases that name the input as the profile too.
		EXPECT_EQ(test::read_file(paths.in), std::string(c.input->begin(), c.input->end()))
			<< "the input is never written";
	}
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, testing::ValuesIn(cases()),
	[](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Cases that need more than a file: links, pipes, a read-only profile.
class EndToEndFiles : public testing::Test {
protected:
	// The declaration order counts: bitmap is built from layout and in from dir, and members are
	// initialised from top to bottom.
	test::TempDir dir;
	BitmapLayout layout = BitmapLayout{.width = 6, .height = 3};
	std::vector<std::uint8_t> bitmap = test::make_bitmap(layout);
	std::string in = dir.file("in.bmp");
	// Each test starts from a valid 6 by 3 bitmap at in; some tests then overwrite or enlarge it.
	void SetUp() override { test::write_file(in, bitmap); }
	// Built from iterators, so zero bytes inside the bitmap do not end the string.
	std::string bitmap_text() const { return std::string(bitmap.begin(), bitmap.end()); }
};

// A hard link is a full name of its own with no target to follow, so comparing paths, even
// resolved ones, would not reveal the input; the files themselves have to be compared.
TEST_F(EndToEndFiles, RefusesToWriteOverTheInputThroughLinks)
{
	std::vector<std::string> links = {dir.file("hard.csv")};
	std::filesystem::create_hard_link(in, links.back());
#ifndef _WIN32
	links.push_back(dir.file("soft.csv"));
	std::filesystem::create_symlink(in, links.back());
#endif
	for (const std::string &link : links) {
		test::RunResult r = test::run_program(program(), {in, link, "y", "0"});
		EXPECT_EQ(r.out, console(test::report(layout, in) + "cut y = 0 \nprofile file [" + link +
			"] is the input bitmap: not written\n"));
		EXPECT_EQ(r.status, 1);
		// Checked after each link, since the next round needs an intact input.
		EXPECT_EQ(test::read_file(in), bitmap_text());
	}
}

TEST_F(EndToEndFiles, ReadOnlyProfileIsReportedAndKept)
{
	std::string out = dir.file("line.csv");
	test::write_file(out, std::string("kept"));
	using std::filesystem::perms;
	std::filesystem::permissions(out, perms::owner_read | perms::group_read | perms::others_read);
	// Other users may enter the folder and read from it, which the unprivileged run needs to reach
	// its input and the copied program, but they may not create files there.
	std::filesystem::permissions(dir.path, perms::owner_all | perms::group_read | perms::group_exec |
		perms::others_read | perms::others_exec);
#ifdef _WIN32
	// Wine run by root lets the owner write a read-only file.
	if (std::FILE *probe = std::fopen(out.c_str(), "ab")) {
		// The probe opened in append mode, which leaves the content alone; getting this far means
		// the read-only setting is not enforced.
		std::fclose(probe);
		GTEST_SKIP() << "this system lets the owner write read-only files";
	}
#endif
	// The unprivileged user may not reach the build folder: run a copy.
	std::string copy = dir.file("lumacut-copy");
	std::filesystem::copy_file(program(), copy);
	std::filesystem::permissions(copy, perms::owner_all | perms::group_read | perms::group_exec |
		perms::others_read | perms::others_exec);
	// Run without privileges because root may write a file whatever its permission bits say, and
	// the expected refusal would not happen.
	test::RunResult r = test::run_program(copy, {in, out, "x", "0"}, {.input = "", .unprivileged = true});
	EXPECT_EQ(r.out, console(test::report(layout, in) + "cut x = 0 \ncannot create profile file [" + out +
		"]: Permission denied\n"));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(test::read_file(out), "kept");
}

#ifndef _WIN32
// Inputs of no size to check bfSize against are read whole, as they arrive.
TEST_F(EndToEndFiles, ReadsABitmapFromStandardInputAndFifos)
{
	// The fifo is written by a thread of this process. If the program stopped reading early,
	// SIGPIPE would kill the whole test binary; ignored, it becomes a failed write.
	std::signal(SIGPIPE, SIG_IGN);
	std::string fifo = dir.file("pipe.bmp"), out = dir.file("line.csv");
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	struct Row {
		std::string path;
		bool through_fifo;
		std::string axis, index;
	};
	for (const Row &row : {Row{"/dev/stdin", false, "x", "2"}, Row{fifo, true, "y", "1"}}) {
		SCOPED_TRACE(row.path);
		std::thread writer;
		// Opening a fifo blocks until the other end is opened too, so the writer needs its own
		// thread, started before the program runs.
		if (row.through_fifo)
			writer = std::thread([&] { test::write_file(fifo, bitmap); });
		// The last argument is the program's standard input: the bitmap for /dev/stdin, nothing
		// when the fifo carries it.
		test::RunResult r = test::run_program(program(), {row.path, out, row.axis, row.index},
			{row.through_fifo ? "" : bitmap_text()});
		// Joined before the next round, because destroying a thread that is still joinable ends
		// the process.
		if (writer.joinable())
			writer.join();
		EXPECT_EQ(r.out, test::report(layout, row.path) + "cut " + row.axis + " = " + row.index + " \n");
		EXPECT_EQ(r.status, 0);
		const int n = std::stoi(row.index);
		EXPECT_EQ(test::read_file(out), test::profile_text(row.axis == "x" ? test::column_of(layout, n)
										 : test::row_of(layout, n)));
	}
}
#endif

// Headers that claim far more than the file holds cost no more memory than
// the file: the claim is checked before anything is allocated.
TEST_F(EndToEndFiles, LyingHeadersCostNoMemory)
{
	BitmapLayout huge_file;
	huge_file.bf_size = 0xFFFFFFFF;
	std::vector<std::uint8_t> sixty = test::make_bitmap(huge_file);
	// The header goes on claiming 4294967295 bytes while the file has 60.
	sixty.resize(60);
	BitmapLayout wide;
	// A row of 2^30 three-byte pixels would take 3 GiB. No row is stored; the 6 extra bytes after
	// 54 bytes of headers make 60, which bf_size states truthfully, so this file loads and fails
	// at the cut instead.
	wide.width = 1 << 30;
	wide.height = 1;
	wide.stored_rows = 0;
	wide.extra = 6;
	wide.bf_size = 60;
	std::string out = dir.file("line.csv");
	test::write_file(out, std::string("kept"));
	struct Row {
		const char *name;
		std::vector<std::uint8_t> file;
		bool through_pipe;
		std::string expected;
	};
	// The expected texts leave out the file name line, which depends on whether the row is read
	// from a file or through the pipe.
	const Row rows[] = {
		{"bf_size_4_gib", sixty, false, test::file_block(huge_file) + kReadError},
#ifndef _WIN32
		{"bf_size_4_gib_piped", sixty, true, test::file_block(huge_file) + kReadError},
#endif
		{"width_2_30", test::make_bitmap(wide), false,
			test::file_block(wide) + test::info_block(wide) + "cut y = 0 \npixel data lies outside the file\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// Guards the hand-computed sizes above: if the builder's output changed, the rows would no
		// longer test what they claim.
		ASSERT_EQ(row.file.size(), 60u);
		test::write_file(in, row.file);
		std::string path = row.through_pipe ? "/dev/stdin" : in;
		test::RunResult r = test::run_program(program(), {path, out, "y", "0"},
			{row.through_pipe ? std::string(row.file.begin(), row.file.end()) : ""});
		EXPECT_EQ(r.out, console("file name [" + path + "]\n" + row.expected));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(test::read_file(out), "kept");
#if !defined(LUMACUT_SANITIZE) && !defined(_WIN32)
		// The limit is 16 MiB, far below the 3 and 4 GiB claimed. Sanitizer builds are left out
		// because their own bookkeeping adds to the peak.
		EXPECT_LT(r.peak_rss_kib, 16 * 1024);
#endif
	}
}

// A size past 4 GiB must not be cut to 32 bits: here the bitmap is small and
// the file is sparse, so a truncated size (10 bytes) would fail the load.
TEST_F(EndToEndFiles, FilesLargerThan4GiBLoad)
{
	// The size becomes 4294967306, whose low 32 bits are 10. The bitmap at the front and its
	// header are unchanged; the growth reads as zeros.
	std::filesystem::resize_file(in, (std::uintmax_t{1} << 32) + 10);
	std::string out = dir.file("line.csv");
	test::RunResult r = test::run_program(program(), {in, out, "x", "1"});
	EXPECT_EQ(r.out, console(test::report(layout, in) + "cut x = 1 \n"));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(test::read_file(out), test::profile_text(test::column_of(layout, 1)));
}

// Paths are bytes: one with characters outside ASCII is echoed as given.
TEST_F(EndToEndFiles, EchoesNonAsciiPathsAsGiven)
{
#ifdef _WIN32
	// The bytes are Windows-1252 text; in another code page they may be none.
	if (::GetACP() != 1252)
		GTEST_SKIP() << "the fixture's bytes are code page 1252, this is " << ::GetACP();
#endif
	std::string named = dir.file("caf\xE9 \xC4.bmp"), out = dir.file("\xE9.csv");
	test::write_file(named, bitmap);
	test::RunResult r = test::run_program(program(), {named, out, "y", "2"});
	EXPECT_EQ(r.out, console(test::report(layout, named) + "cut y = 2 \n"));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(test::read_file(out), test::profile_text(test::row_of(layout, 2)));
	r = test::run_program(program(), {named, named, "y", "2"});
	EXPECT_EQ(r.status, 1) << "the same-file check holds for such names too";
	EXPECT_EQ(test::read_file(named), bitmap_text());
}

#ifndef _WIN32
// A console that cannot be written fails the run, and standard error says
// why: the reason is that of the first write that failed, which a final
// flush of the C stream no longer sees.
TEST_F(EndToEndFiles, UnwritableConsoleFailsTheRunAndSaysWhy)
{
	std::string out = dir.file("line.csv");
	std::string script = "exec \"$0\" \"$1\" \"$2\" x 0 2>&1 >/dev/full";
	test::RunResult r = test::run_program("/bin/sh", {"-c", script, LUMACUT_EXE, in, out});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "lumacut: cannot write to standard output: No space left on device\n");
	EXPECT_EQ(test::read_file(out), test::profile_text(test::column_of(layout, 0)));
}

// A descriptor the caller closed is missing for the profile as it is for
// a plain open, whatever names it: the run's own descriptors (the bitmap,
// the profile's folder) never take its number. bash's redirection is the
// plain open asked the same.
TEST_F(EndToEndFiles, ClosedDescriptorIsMissingForTheProfile)
{
	const std::string cut = test::report(layout, in) + "cut x = 0 \n";
	struct Row {
		std::string script, path;
	};
	for (const Row &row : {Row{"exec 3>&-; exec \"$0\" \"$1\" \"$2\" x 0", "/dev/fd/3"},
		     Row{"exec 3>&-; exec \"$0\" \"$1\" \"$2\" x 0", "/proc/self/fd/3"},
		     Row{"exec 3>&- 4>&-; exec \"$0\" \"$1\" \"$2\" x 0", "/dev/fd/4"},
		     Row{"exec 3>&-; cd /dev/fd && exec \"$0\" \"$1\" \"$2\" x 0", "3"}}) {
		SCOPED_TRACE(row.script + " " + row.path);
		test::RunResult r = test::run_program("/bin/sh", {"-c", row.script, LUMACUT_EXE, in, row.path});
		EXPECT_EQ(r.out, cut + "cannot create profile file [" + row.path + "]: No such file or directory\n");
		EXPECT_EQ(r.status, 1);
	}
	if (std::filesystem::exists("/bin/bash")) {
		test::RunResult r = test::run_program("/bin/bash", {"-c", "exec 3>&-; echo >/dev/fd/3"},
			{.input = "", .unprivileged = false, .default_sigpipe = false, .merge_stderr = true});
		EXPECT_TRUE(r.out.ends_with("/dev/fd/3: No such file or directory\n")) << r.out;
	}
	// Under a limit that leaves no number above the one a path names, the
	// run's descriptors keep theirs, and a path that names none still works.
	std::filesystem::create_directories(dir.file("fd/4"));
	const std::string out = dir.file("fd/4/line.csv");
	for (const char *limit : {"5", "6"}) {
		SCOPED_TRACE(limit);
		test::RunResult r = test::run_program("/bin/sh",
			{"-c", std::string("ulimit -n ") + limit + " && exec \"$0\" \"$1\" \"$2\" x 0", LUMACUT_EXE, in, out});
		EXPECT_EQ(r.out, cut);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(test::read_file(out), test::profile_text(test::column_of(layout, 0)));
		std::filesystem::remove(out);
	}
}

// When the axis cuts nothing and standard error is a terminal, one English
// line there says so; standard output, the profile and the status are
// those of the same run with standard error in a pipe, where nothing is
// added. lumacut-batch, running the same job, never adds it. The terminal
// is script(1)'s, and it gets standard error alone.
TEST_F(EndToEndFiles, HintOnATerminalOnly)
{
	if (::access("/usr/bin/script", X_OK) != 0)
		GTEST_SKIP() << "no script(1) (util-linux)";
	const std::string out = dir.file("line.csv"), report = dir.file("report.txt"), run = dir.file("run.sh");
	const auto on_terminal = [&](const std::string &command) {
		test::write_file(run, command + " >'" + report + "'\n");
		return test::run_program("/bin/sh", {"-c", "exec script -qec 'sh " + run + "' /dev/null"});
	};
	const std::string deep = dir.file("deep.bmp");
	test::write_file(deep, test::make_bitmap(BitmapLayout{.bit_count = 32}));
	struct Row {
		std::string bitmap, axis, hint;
	};
	const std::string tail = "' starts with neither x nor y: nothing was cut, and the profile is empty\r\n";
	for (const Row &row : {Row{in, "row", "lumacut: the axis 'row" + tail}, Row{in, "X", "lumacut: the axis 'X" + tail},
		     Row{in, "x", ""}, Row{deep, "x", "lumacut: " + deep + " is not a 24-bit bitmap (its biBitCount is 32): nothing was cut\r\n"}}) {
		SCOPED_TRACE(row.bitmap + " " + row.axis);
		std::filesystem::remove(out);
		test::RunResult piped = test::run_program("/bin/sh",
			{"-c", "exec \"$0\" \"$1\" \"$2\" \"$3\" 1 2>&1 >\"$4\"", LUMACUT_EXE, row.bitmap, out, row.axis, report});
		EXPECT_EQ(piped.out, "") << "nothing into a pipe";
		const std::optional<std::string> piped_report = test::read_file(report), piped_profile = test::read_file(out);
		std::filesystem::remove(out);

		test::RunResult shown =
			on_terminal(std::string("'") + LUMACUT_EXE + "' '" + row.bitmap + "' '" + out + "' '" + row.axis + "' 1");
		EXPECT_EQ(shown.out, row.hint);
		EXPECT_EQ(shown.status, piped.status);
		EXPECT_EQ(test::read_file(report), piped_report);
		EXPECT_EQ(test::read_file(out), piped_profile);

		test::RunResult batch = on_terminal("printf '%s\\t%s\\t%s\\t1\\n' '" + row.bitmap + "' '" + out + "' '" + row.axis +
			"' | '" + LUMACUT_BATCH_EXE + "'");
		EXPECT_EQ(batch.out.find("starts with neither"), std::string::npos) << batch.out;
		EXPECT_EQ(batch.status, piped.status);
	}
}
#endif

} // namespace
} // namespace lumacut
