// Fetching a line's pixels from the input: the edge between the file and
// the cut. What is cheapest depends on the line's shape and on how the
// file's pages sit in the page cache:
//   - a row, or a column whose rows lie close together, is read through a
//     bounded window with positioned reads: one request per window;
//   - a column of rows at least a page apart touches one page per row. A
//     map of the file is cheapest where the cache holds the file in large
//     folios (written or read sequentially): one fault maps many rows. Where
//     it holds them in small ones (brought in by earlier map faults), every
//     few rows fault, and one 3-byte read per row is cheaper. The first rows
//     go through the map and the thread's fault count tells which case this
//     is. A cold file takes major faults there and stays with the map, whose
//     faults read ahead.
// A read that comes up short, or a map read that faults, is a read error:
// another program shortened the file under the cut.
#include "bitmap.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lumacut {

namespace {

constexpr std::size_t kBatch = 4096;                 // pixels handed to the sink at once
constexpr std::size_t kWindow = std::size_t{1} << 19; // the largest read buffer: 512 KiB
constexpr std::int64_t kSparseStep = 4096;           // rows this far apart sit on pages of their own
constexpr std::size_t kProbe = 64;                   // rows read through the map before choosing
constexpr long kSmallFolioFaults = kProbe / 4;       // minor faults in the probe that mean small folios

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

// Rows close together: as many pixels per positioned read as a window holds.
bool read_windows(const InputFile &file, const PixelRun &run, PixelSink sink, void *context)
{
	const std::uint64_t span = static_cast<std::uint64_t>(run.step) * (run.count - 1) + 3;
	const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(span, kWindow));
	HeapBytes window(static_cast<std::uint8_t *>(std::malloc(size)));
	if (!window)
		return false;
	const std::size_t per_window = (size - 3) / static_cast<std::size_t>(run.step) + 1;
	for (std::size_t from = 0; from < run.count; from += per_window) {
		const std::size_t n = std::min(per_window, run.count - from);
		const std::size_t bytes = static_cast<std::size_t>(run.step) * (n - 1) + 3;
		const std::int64_t at = run.first + static_cast<std::int64_t>(from) * run.step;
		if (file.ops->read_at(file.handle, window.get(), bytes, file_offset(at)) != bytes)
			return false;
		gather_at(window.get(), run.step, from, n, sink, context);
	}
	return true;
}

// Rows a page or more apart, one positioned read each.
bool read_each(const InputFile &file, const PixelRun &run, std::size_t from, PixelSink sink,
	void *context)
{
	std::uint8_t batch[3 * kBatch];
	while (from < run.count) {
		const std::size_t n = std::min(kBatch, run.count - from);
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
bool read_mapped(const platform::Map &map, const PixelRun &run, std::size_t from, std::size_t count,
	PixelSink sink, void *context)
{
	Gather g{map.bytes + file_offset(run.first) + static_cast<std::int64_t>(from) * run.step, run.step,
		from, count, sink, context};
	return platform::guarded_read(gather, &g);
}

bool faults_often(const std::optional<platform::FaultCount> &before,
	const std::optional<platform::FaultCount> &after)
{
	return before && after && after->major == before->major &&
		after->minor - before->minor > kSmallFolioFaults;
}

bool read_sparse(const LoadedBitmap &bitmap, const PixelRun &run, PixelSink sink, void *context)
{
	const InputFile &file = bitmap.file;
	std::optional<platform::Map> map =
		file.ops->map_file(file.handle, static_cast<std::size_t>(kFileHeaderSize + bitmap.body_size));
	if (!map)
		return read_each(file, run, 0, sink, context);
	const std::size_t probe = std::min(kProbe, run.count);
	std::optional<platform::FaultCount> before = platform::thread_faults();
	bool ok = read_mapped(*map, run, 0, probe, sink, context);
	if (ok && probe < run.count) {
		if (faults_often(before, platform::thread_faults()))
			ok = read_each(file, run, probe, sink, context);
		else
			ok = read_mapped(*map, run, probe, run.count - probe, sink, context);
	}
	platform::unmap(*map);
	return ok;
}

} // namespace

bool read_pixels(const LoadedBitmap &bitmap, const PixelRun &run, PixelSink sink, void *context)
{
	if (run.count == 0)
		return true;
	if (bitmap.file.handle == platform::kNoHandle) {
		gather_at(bitmap.body.data() + run.first, run.step, 0, run.count, sink, context);
		return true;
	}
	if (run.step >= kSparseStep && run.count > 1)
		return read_sparse(bitmap, run, sink, context);
	return read_windows(bitmap.file, run, sink, context);
}

} // namespace lumacut
