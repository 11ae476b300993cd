// Fetching a line's pixels from the input: the edge between the file and
// the cut. What is cheapest depends on the line's shape and on how the
// file's pages sit in the page cache:
//   - a row is read through a window with positioned reads: 64 KiB of
//     stack, or a thread's warm buffer;
//   - a column whose rows lie less than a page apart needs every page. A
//     map costs one fault per fault-around window, a little less than
//     copying the pages through the stack; a thread with a warm buffer
//     copies them, which is cheaper still and spares a multi-threaded
//     process the unmapping;
//   - a column of rows at least a page apart touches one page per row. The
//     map is cheapest where the cache holds the file in large folios (it was
//     written or read sequentially): one fault maps many rows. Where it holds
//     small ones (brought in by earlier map faults), every few rows fault,
//     and one 3-byte read per row is cheaper. Rather than guess which holds,
//     the cut times both ways on its own rows and reads each chunk the way
//     that has cost less (read_sparse). A file the disk delivers is read
//     through the map, whose faults read ahead, except where its rows are
//     already in the page cache.
// Without a map (Windows), windows of rows or one read per row. A read that
// comes up short, or a map read that faults, is a read error: another
// program shortened the file under the cut.
#include "bitmap/bitmap.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lumacut {

namespace {

constexpr std::size_t kBatch = 4096;                 // pixels handed to the sink at once
constexpr std::size_t kWindow = std::size_t{1} << 19; // the largest read buffer: 512 KiB
constexpr std::size_t kStackWindow = std::size_t{1} << 16;
constexpr std::size_t kChunk = 64;                   // rows read one way before the choice is made again
constexpr std::size_t kReadTryRows = 4;              // a try of the reads: their cost per row is flat
constexpr std::size_t kMapTryRows = 8;               // the shortest try of the map
constexpr std::size_t kMaxTryGap = 32;               // chunks between tries, once the choice has held
constexpr std::uint64_t kSurelyWarmNs = 1000;        // a row mapped this fast cannot have waited for a disk

std::uint64_t file_offset(std::int64_t body_offset)
{
	return kFileHeaderSize + static_cast<std::uint64_t>(body_offset);
}

struct Gather {
	const std::uint8_t *base; // the byte of pixel `from`
	std::int64_t step;
	std::size_t from, count;
	PixelSink sink;
	void *context;
};

// Copies pixels that are `step` bytes apart into packed batches.
void gather(void *context)
{
	const Gather g = *static_cast<const Gather *>(context);
	std::uint8_t batch[3 * kBatch];
	for (std::size_t done = 0; done < g.count;) {
		const std::size_t n = std::min(kBatch, g.count - done);
		const std::uint8_t *p = g.base + static_cast<std::int64_t>(done) * g.step;
		for (std::size_t i = 0; i < n; ++i, p += g.step)
			std::memcpy(batch + 3 * i, p, 3);
		g.sink(g.context, g.from + done, batch, n);
		done += n;
	}
}

// `count` pixels, the first at `base`, numbered from `index`.
void gather_at(const std::uint8_t *base, std::int64_t step, std::size_t index, std::size_t count,
	PixelSink sink, void *context)
{
	if (step == 3) {
		sink(context, index, base, count);
		return;
	}
	Gather g{base, step, index, count, sink, context};
	gather(&g);
}

// Rows close together: as many pixels per positioned read as `window`
// holds.
bool read_windows(const InputFile &file, const PixelRun &run, std::span<std::uint8_t> window,
	PixelSink sink, void *context)
{
	const std::size_t per_window = (window.size() - 3) / static_cast<std::size_t>(run.step) + 1;
	for (std::size_t from = 0; from < run.count; from += per_window) {
		const std::size_t n = std::min(per_window, run.count - from);
		const std::size_t bytes = static_cast<std::size_t>(run.step) * (n - 1) + 3;
		const std::int64_t at = run.first + static_cast<std::int64_t>(from) * run.step;
		if (file.ops->read_at(file.handle, window.data(), bytes, file_offset(at)) != bytes)
			return false;
		gather_at(window.data(), run.step, from, n, sink, context);
	}
	return true;
}

// The run through windows: the thread's warm buffer, grown to fit the run
// (up to 512 KiB), or else 64 KiB of stack, whose pages writing the profile
// touches anyway. Fresh heap pages would each cost a fault.
bool read_through_windows(const InputFile &file, const PixelRun &run, PixelSink sink, void *context)
{
	const std::uint64_t span = static_cast<std::uint64_t>(run.step) * (run.count - 1) + 3;
	ReadBuffer *warm = file.ops->buffer;
	const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(span, kWindow));
	if (warm && warm->size < size) {
		warm->bytes.reset(static_cast<std::uint8_t *>(std::malloc(size)));
		warm->size = warm->bytes ? size : 0;
	}
	if (warm && warm->bytes)
		return read_windows(file, run, {warm->bytes.get(), size}, sink, context);
	// No warm buffer, or no memory for one: the stack does, a little slower.
	std::uint8_t stack[kStackWindow];
	const std::size_t stack_size = static_cast<std::size_t>(std::min<std::uint64_t>(span, sizeof stack));
	return read_windows(file, run, {stack, stack_size}, sink, context);
}

// Rows a page or more apart, one positioned read each: pixels from to
// from + count.
bool read_each(const InputFile &file, const PixelRun &run, std::size_t from, std::size_t count,
	PixelSink sink, void *context)
{
	std::uint8_t batch[3 * kBatch];
	for (const std::size_t end = from + count; from < end;) {
		const std::size_t n = std::min(kBatch, end - from);
		std::int64_t at = run.first + static_cast<std::int64_t>(from) * run.step;
		for (std::size_t i = 0; i < n; ++i, at += run.step)
			if (file.ops->read_at(file.handle, batch + 3 * i, 3, file_offset(at)) != 3)
				return false;
		sink(context, from, batch, n);
		from += n;
	}
	return true;
}

// Through the map under the fault guard.
bool read_mapped(const os::Map &map, const PixelRun &run, std::size_t from, std::size_t count,
	PixelSink sink, void *context)
{
	Gather g{map.bytes + file_offset(run.first) + static_cast<std::int64_t>(from) * run.step, run.step,
		from, count, sink, context};
	return os::guarded_read(gather, &g);
}

// What a row has cost each way, in nanoseconds: for the way in use a
// running mean of its chunks, which follows the file as its cache state
// changes along the column; for the other way its latest try, so that one
// try that comes out cheaper is enough to switch (the next chunk's own
// cost then says whether that was right).
struct WayCosts {
	enum Way { map, read };
	std::uint64_t per_row[2] = {};
	bool known[2] = {};

	void add(Way way, std::uint64_t ns, std::size_t rows, bool tried)
	{
		const std::uint64_t cost = ns / rows;
		per_row[way] = known[way] && !tried ? (per_row[way] + cost) / 2 : cost;
		known[way] = true;
	}
	Way cheaper() const { return known[read] && per_row[read] < per_row[map] ? read : map; }
};

// Whether the file is one the disk delivers: the map has taken a major
// fault during the cut. Looked at (a system call) only before rows are
// read, and only when the map has run since the last look; a map that has
// cost less per row than any disk could deliver needs no look.
struct DiskWatch {
	long majors = 0;
	bool cold = false, map_ran = false;

	explicit DiskWatch(const InputOps &ops)
	{
		if (std::optional<os::FaultCount> now = ops.faults())
			majors = now->major;
	}
	bool cold_now(const InputOps &ops, const WayCosts &costs)
	{
		if (cold || !map_ran || (costs.known[WayCosts::map] && costs.per_row[WayCosts::map] < kSurelyWarmNs))
			return cold;
		map_ran = false;
		std::optional<os::FaultCount> now = ops.faults();
		cold = now && now->major != majors;
		return cold;
	}
};

// Whether `count` rows from `from` of a file the disk delivers may be read
// one at a time: only where the page cache holds every page they sit on. A
// read of a missing page waits for the disk alone, where the map's fault
// reads ahead, and a try of the map then pays for rows far beyond its own,
// so that reads once chosen would keep the cut on the slow way. Where the
// system cannot say, the file stays with the map.
bool cold_rows_in_cache(const InputFile &file, const os::Map &map, const PixelRun &run, std::size_t from,
	std::size_t count)
{
	const std::int64_t at = run.first + static_cast<std::int64_t>(from) * run.step;
	const std::size_t length = static_cast<std::size_t>(run.step) * (count - 1) + 3;
	return file.ops->in_cache(file.handle, map, file_offset(at), length).value_or(false);
}

// Whether the two ways cost within twice each other: then the choice may
// soon turn, and is looked at again soon.
bool close_call(const WayCosts &costs)
{
	const std::uint64_t map = costs.per_row[WayCosts::map], read = costs.per_row[WayCosts::read];
	return map < 2 * read && read < 2 * map;
}

// How long the next try of the map runs. One fault maps the rows after it
// too, so a short try of a map that holds large folios pays a whole fault
// for a few rows: a try that comes out near the reads' cost runs twice as
// long next time, up to a chunk; one far off stays short, since no
// amortizing could make it cheap.
std::size_t next_map_try(std::size_t rows, const WayCosts &costs)
{
	return close_call(costs) ? std::min(2 * rows, kChunk) : kMapTryRows;
}

// The column, a chunk of rows at a time, each chunk the way that has cost
// least per row so far, timed on the run's own rows; now and then the other
// way is tried, soon after the choice changes and ever less often while it
// holds, so that a change along the column (read-ahead growing, a stretch
// evicted) is followed at little cost. Which way is cheaper depends on the
// page cache: large folios (a file written or read sequentially) map many
// rows per fault; small ones (brought in by earlier map faults, or at the
// start of a sequential read whose read-ahead was still growing) fault
// every few rows, where one 3-byte read per row costs less. Rows of a file
// the disk delivers are read only where they are already in the cache.
bool read_sparse(const InputFile &file, const os::Map &map, const PixelRun &run, PixelSink sink,
	void *context)
{
	const InputOps &ops = *file.ops;
	WayCosts costs;
	DiskWatch watch(ops);
	std::size_t next_try = 1, gap = 2, map_try = kMapTryRows;
	bool ok = true;
	for (std::size_t from = 0, chunk = 0; ok && from < run.count; ++chunk) {
		const WayCosts::Way before = costs.cheaper();
		const bool due = chunk == next_try;
		WayCosts::Way way = due ? (before == WayCosts::map ? WayCosts::read : WayCosts::map) : before;
		std::size_t n = std::min(!due ? kChunk : way == WayCosts::read ? kReadTryRows : map_try, run.count - from);
		const bool cold = way == WayCosts::read && watch.cold_now(ops, costs);
		// Asking the cache is part of what reading costs.
		const std::uint64_t start = ops.clock_ns();
		if (cold && !cold_rows_in_cache(file, map, run, from, n)) {
			way = WayCosts::map;
			n = std::min(kChunk, run.count - from);
		}
		const bool tried = due && way != before;
		ok = way == WayCosts::map ? read_mapped(map, run, from, n, sink, context)
					  : read_each(file, run, from, n, sink, context);
		costs.add(way, ops.clock_ns() - start, n, tried);
		watch.map_ran = watch.map_ran || way == WayCosts::map;
		from += n;
		if (tried && way == WayCosts::map)
			map_try = next_map_try(map_try, costs);
		if (costs.cheaper() != before || (tried && close_call(costs)))
			gap = 2;
		else if (due)
			gap = std::min(2 * gap, kMaxTryGap);
		if (due || costs.cheaper() != before)
			next_try = chunk + gap;
	}
	return ok;
}

// A map reads zeros, not a fault, past the end of a file that another
// program has shortened within its last page, so once the line is read the
// file must still hold every byte of it.
bool still_holds(const InputFile &file, const PixelRun &run)
{
	const std::uint64_t end = file_offset(run.first) + static_cast<std::uint64_t>(run.step) * (run.count - 1) + 3;
	std::optional<std::uint64_t> size = file.ops->regular_file_size(file.handle);
	return size && *size >= end;
}

// A column: see the top of the file. Without a map, windows of rows or one
// read per row.
bool read_column(const LoadedBitmap &bitmap, const PixelRun &run, PixelSink sink, void *context)
{
	const InputFile &file = bitmap.file;
	// Rows a page or more apart each sit on a page of their own.
	const bool sparse = run.step >= static_cast<std::int64_t>(os::page_size());
	if (!sparse && file.ops->buffer)
		return read_through_windows(file, run, sink, context);
	std::optional<os::Map> map =
		file.ops->map_file(file.handle, static_cast<std::size_t>(kFileHeaderSize + bitmap.body_size));
	if (!map)
		return sparse ? read_each(file, run, 0, run.count, sink, context)
			      : read_through_windows(file, run, sink, context);
	bool ok = sparse ? read_sparse(file, *map, run, sink, context)
			 : read_mapped(*map, run, 0, run.count, sink, context);
	os::unmap(*map);
	return ok && still_holds(file, run);
}

} // namespace

bool read_pixels(const LoadedBitmap &bitmap, const PixelRun &run, PixelSink sink, void *context)
{
	if (run.count == 0)
		return true;
	if (bitmap.file.handle == os::kNoHandle) {
		gather_at(bitmap.body.data() + run.first, run.step, 0, run.count, sink, context);
		return true;
	}
	if (run.step == 3 || run.count == 1)
		return read_through_windows(bitmap.file, run, sink, context);
	return read_column(bitmap, run, sink, context);
}

} // namespace lumacut
