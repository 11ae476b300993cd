// At a stop, what finished prints, then how far the batch got, then the record of what never finished.
#include "app/batch/stop.hpp"
#include "app/batch/state.hpp"
#include "app/batch/summary.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace lumacut {

namespace {

// At a stop, the jobs that have finished print, on a thread of their own
// that the stop waits for a while: a reader of standard output that has
// stopped reading must not keep the batch from ending. Those it could not
// print count as never printed.
void print_what_finished(Batch &batch)
{
	struct Printing {
		std::mutex mutex;
		std::condition_variable over;
		bool done = false;
	};
	try {
		auto printing = std::make_shared<Printing>();
		std::thread([printing, &batch] {
			if (batch.scheduler && batch.scheduler->print_at_stop())
				batch.out.flush();
			const std::lock_guard hold(printing->mutex);
			printing->done = true;
			printing->over.notify_all();
		}).detach();
		std::unique_lock hold(printing->mutex);
		printing->over.wait_for(hold, std::chrono::seconds(2), [&] { return printing->done; });
	} catch (...) {
		// No thread to print on: what finished counts as never printed.
	}
}

} // namespace

// The progress line goes first. A reader of standard output that went
// away ends the batch silently, as it ends lumacut.
void last_words(void *context, bool reader_gone)
{
	Batch &batch = *static_cast<Batch *>(context);
	if (batch.progress)
		batch.progress->erase();
	// With the reader gone there is nowhere to print to.
	if (!reader_gone)
		print_what_finished(batch);
	std::unique_lock accounts(batch.accounts, std::chrono::seconds(1));
	if (accounts.owns_lock())
		accounts.release();
	if (batch.log)
		rows_never_printed(*batch.log);
	const std::size_t finished = batch.tally.jobs;
	const std::size_t halted = batch.halted_now.load(std::memory_order_relaxed);
	if (halted != 0)
		batch.err.print("lumacut-batch: halted at %s %zu (--halt now) after %zu job%s finished\n",
			number_unit(batch.options), halted, finished, finished == 1 ? "" : "s");
	else if (!reader_gone)
		batch.err.print("lumacut-batch: stopped by a signal after %zu job%s finished\n", finished,
			finished == 1 ? "" : "s");
	if (batch.records)
		write_remaining(batch);
	batch.err.flush();
}

} // namespace lumacut
