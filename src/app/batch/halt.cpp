// --halt counts the jobs of its kind as they finish; the one that reaches the count stops the batch.
#include "app/batch/halt.hpp"
#include "app/batch/state.hpp"
#include "os/cleanup.hpp"
#include "os/input.hpp"

#include <algorithm>
#include <cstdint>

namespace lumacut {

// --halt now ends the batch as a stop signal would, once the job that
// halts it is done: it prints with the others at the stop.
void job_halted(void *context, Job &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	if (batch.halted_now.load(std::memory_order_relaxed) == job.number && !os::end_as_stopped())
		batch.halted_now.store(0, std::memory_order_relaxed);
}

// --halt: counts the jobs of its kind as they finish; the one that reaches
// the count halts the batch.
bool job_halts(void *context, const Job &job)
{
	Batch &batch = *static_cast<Batch *>(context);
	const Options::Halt &halt = batch.options.halt;
	using Count = Options::Halt::Count;
	const bool counts = halt.count == Count::done || (halt.count == Count::fail) == (job.status != kExitOk);
	if (halt.when == Options::Halt::When::never || !counts ||
		batch.halt_count.fetch_add(1, std::memory_order_relaxed) + 1 != batch.halt_at)
		return false;
	if (halt.when == Options::Halt::When::now)
		batch.halted_now.store(job.number, std::memory_order_relaxed);
	batch.halted_at.store(job.number, std::memory_order_relaxed);
	return true;
}

// For a share of all jobs, their number must be known before any runs.
std::optional<std::size_t> halt_count(const Options &options, os::Handle input, Output &err)
{
	const Options::Halt &halt = options.halt;
	if (halt.when == Options::Halt::When::never)
		return SIZE_MAX;
	if (!halt.percent)
		return halt.n;
	std::optional<std::uint64_t> total;
	if (options.axis && !options.bitmaps.empty())
		total = options.bitmaps.size();
	else if (options.list && os::regular_file_size(input))
		total = count_list(input, options.nul_separated);
	if (!total) {
		err.write("lumacut-batch: --halt with a share of the jobs (N%) wants their number known: "
			  "a job list file, or --cut with bitmap operands\n");
		return std::nullopt;
	}
	return static_cast<std::size_t>(std::max<std::uint64_t>(1, (*total * halt.n + 99) / 100));
}

} // namespace lumacut
