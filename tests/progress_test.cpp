// The progress line with its clock and terminal width faked.
#include "app/batch/progress.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumacut {
namespace {

using test::cat;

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
