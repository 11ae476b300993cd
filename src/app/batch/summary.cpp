// The batch's last lines say how many jobs failed and which, and why a list was refused.
#include "app/batch/summary.hpp"
#include "app/batch/options.hpp"

#include <algorithm>

namespace lumacut {

const char *number_unit(const Options &options)
{
	// Bitmaps given together with an axis win over -0: nul_separated is not looked at then.
	if (options.axis && !options.bitmaps.empty())
		return "bitmap";
	return options.nul_separated ? "job" : "line";
}

// "line 4", "lines 2 and 4", "lines 1, 2, 3, 4, 5 and 7 more".
namespace {

// Needs at least one failure, as first_failed[0] is printed unasked; print_summary returns before
// this call when there is none.
void print_failed_numbers(Output &err, const Tally &tally, const char *unit)
{
	const std::size_t named = std::min(tally.failed, kNamedFailures);
	err.print("%s%s %zu", unit, tally.failed == 1 ? "" : "s", tally.first_failed[0]);
	for (std::size_t i = 1; i < named; ++i)
		err.print(i + 1 == named && tally.failed == named ? " and %zu" : ", %zu", tally.first_failed[i]);
	if (tally.failed > named)
		err.print(" and %zu more", tally.failed - named);
}
} // namespace

void print_summary(Output &err, const Tally &tally, const Options &options, std::size_t left_over, std::size_t halted_at)
{
	const Options::Halt &halt = options.halt;
	// True for a halt on one failure given as a count, not as a percentage.
	const bool first_failure = halt.count == Options::Halt::Count::fail && halt.n == 1 && !halt.percent;
	if (tally.failed == 0) {
		// A halt is reported even when nothing failed; with neither, the batch ends without a
		// word.
		if (halted_at != 0)
			err.print("lumacut-batch: no job started after %s %zu (--halt)\n", number_unit(options), halted_at);
		return;
	}
	err.print("lumacut-batch: %zu of %zu jobs failed: ", tally.failed, tally.jobs);
	print_failed_numbers(err, tally, number_unit(options));
	// The failed job has just been named, so this wording leaves out the halting number that the
	// other branch needs.
	if (halted_at != 0 && first_failure)
		err.write("; no job started after the first failure (--halt)");
	else if (halted_at != 0)
		err.print("; no job started after %s %zu (--halt)", number_unit(options), halted_at);
	if (left_over > 0)
		err.print("; the job list ends inside a job: %zu field%s left over", left_over, left_over == 1 ? "" : "s");
	err.write("\n");
}

// One line on why the list was refused before any job ran.
void say_not_a_list(Output &err, const Options &options, NotAList what)
{
	// A null list name is shown as "-".
	const char *name = options.list ? options.list : "-";
	switch (what) {
	case NotAList::bitmap:
		err.print("lumacut-batch: job list [%s] is a bitmap, not a list of jobs\n", name);
		break;
	case NotAList::utf16:
		err.print("lumacut-batch: job list [%s] is UTF-16 text: write the list as bytes, as find and printf do\n", name);
		break;
	case NotAList::nul_bytes:
		err.print("lumacut-batch: job list [%s] holds NUL bytes: if they separate the fields, say -0\n", name);
		break;
	case NotAList::no:
		break;
	}
}

} // namespace lumacut
