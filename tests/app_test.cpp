#include "run.hpp"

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
	struct Row {
		std::string_view text;
		std::int64_t value;
		const char *shown;
	};
	const Row rows[] = {
		{"7", 7, "7"},
		{" 7", 7, "7"},
		{"+7", 7, "7"},
		{"7px", 7, "7"},
		{"12abc", 12, "12"},
		{"\t\n\v\f\r 12", 12, "12"},
		{"-3", -3, "-3"},
		{"007", 7, "7"},
		{"-0", 0, "0"},
		{"abc", 0, "0"},
		{"- 7", 0, "0"},
		{"+-7", 0, "0"},
		{"", 0, "0"},
		{"\xA0" "7", 0, "0"}, // a byte above 0x7F is neither space nor digit
		{"\xB9", 0, "0"},
		{"2147483647", 2147483647, "2147483647"},
		{"-2147483648", -2147483648LL, "-2147483648"},
	};
	for (const Row &row : rows) {
		CutIndex n = parse_cut_index(row.text);
		EXPECT_EQ(n.value, row.value) << '"' << row.text << '"';
		EXPECT_EQ(shown(n), row.shown) << '"' << row.text << '"';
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

} // namespace
} // namespace lumacut
