#include "capture.hpp"
#include "cases.hpp"
#include "expected_messages.hpp"
#include "app/lumacut/run.hpp"

#include <gtest/gtest.h>

namespace lumacut {
namespace {

// The index as the cut line shows it.
std::string shown(const CutIndex &n)
{
	std::string text(n.negative ? "-" : "");
	return text.append(n.digits);
}

TEST(CutIndexText, ParsesLikeTheToolAlwaysHas)
{
	for (const test::IndexText &row : test::index_texts()) {
		CutIndex n = parse_cut_index(row.text);
		EXPECT_EQ(n.value, row.value) << row.name;
		EXPECT_EQ(shown(n), row.shown) << row.name;
	}
}

// A 32-bit accumulator would wrap 4294967416 to 120, inside a wide picture.
TEST(CutIndexText, DigitsBeyond32BitsAreNeverWrapped)
{
	for (std::string_view text : {"2147483648", "4294967416", "4294967296", "99999999999999999999999"}) {
		CutIndex n = parse_cut_index(text);
		EXPECT_GT(n.value, INT32_MAX) << text;
		EXPECT_EQ(shown(n), text);
	}
	CutIndex negative = parse_cut_index("-4294967416x");
	EXPECT_LT(negative.value, INT32_MIN);
	EXPECT_EQ(shown(negative), "-4294967416");
}

// The run picks the messages' form from the real standard output it is
// told of: UTF-8 for a UTF-8 terminal, UTF-16 for a Windows console (faked
// here), the Shift_JIS bytes otherwise, whatever stream it prints to.
TEST(Run, MessagesTakeTheFormOfTheRealConsole)
{
	static std::u16string handed;
	handed.clear();
	const char *args[] = {"lumacut", "/nonexistent/in.bmp", "line.csv", "x", "0"};
	const std::string name_line = "file name [/nonexistent/in.bmp]\n";

	test::Capture plain, utf8, wide;
	EXPECT_EQ(run(args, plain.out(), {}), kExitFailure);
	EXPECT_EQ(run(args, utf8.out(), {.identity = std::nullopt, .terminal = true, .utf8 = true}), kExitFailure);
	os::Console console{.identity = std::nullopt, .terminal = true, .utf8 = false,
		.write_wide = [](std::u16string_view text) { handed += text; }};
	EXPECT_EQ(run(args, wide.out(), console), kExitFailure);

	EXPECT_EQ(plain.text(), name_line + test::kReadError);
	EXPECT_EQ(utf8.text(), name_line + test::kReadErrorUtf8);
	EXPECT_EQ(wide.text(), name_line);
	EXPECT_EQ(handed, u"\u30d5\u30a1\u30a4\u30eb\u8aad\u307f\u8fbc\u307f\u306e\u30a8\u30e9\u30fc\n");
}

// The hint names the axis as given when a complete run cut nothing, and
// nothing else: not a cut made, not a failed run (whose message says what
// happened), not a usage error.
TEST(Run, HintOnlyForAnAxisThatCutNothing)
{
	struct Row {
		const char *axis;
		int status;
		std::string hint;
	};
	const std::string tail = "' starts with neither x nor y: nothing was cut, and the profile is empty\n";
	for (const Row &row : {Row{"row", kExitOk, "lumacut: the axis 'row" + tail},
		     Row{"X", kExitOk, "lumacut: the axis 'X" + tail}, Row{"", kExitOk, "lumacut: the axis '" + tail},
		     Row{"x", kExitOk, ""}, Row{"yes", kExitOk, ""}, Row{"col", kExitFailure, ""}}) {
		const char *args[] = {"lumacut", "in.bmp", "line.csv", row.axis, "1"};
		test::Capture err;
		print_hint(err.out(), args, row.status);
		EXPECT_EQ(err.text(), row.hint) << row.axis << " " << row.status;
	}
	const char *usage[] = {"lumacut", "in.bmp", "row"};
	test::Capture err;
	print_hint(err.out(), usage, kExitUsage);
	EXPECT_EQ(err.text(), "");
	const char *deep[] = {"lumacut", "photo 32.bmp", "line.csv", "x", "1"};
	test::Capture refused;
	print_hint(refused.out(), deep, kExitFailure, 32);
	EXPECT_EQ(refused.text(), "lumacut: photo 32.bmp is not a 24-bit bitmap (its biBitCount is 32): nothing was cut\n");
}

} // namespace
} // namespace lumacut
