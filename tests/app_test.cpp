#include "cases.hpp"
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

} // namespace
} // namespace lumacut
