// The line cut. Stored rows, as the format lays them out:
//   - each row holds width pixels of 3 bytes, B G R, padded to 4 bytes;
//   - row 0 starts at the pixel data offset (bfOffBits - 14 in the body);
//   - biHeight > 0: row 0 is the bottom of the picture (bottom-up);
//     biHeight < 0: row 0 is the top and there are -biHeight rows.
// Header fields are untrusted: every byte the cut needs is checked to lie in
// the body, in 64-bit arithmetic, before anything is read or allocated.
#include "profile/profile.hpp"

#include <cstdlib>

namespace lumacut {

namespace {

thread_local bool profile_memory_refused = false;

} // namespace

bool profile_memory_ran_out()
{
	const bool was = profile_memory_refused;
	profile_memory_refused = false;
	return was;
}

std::uint8_t gray_value(std::uint8_t b, std::uint8_t g, std::uint8_t r)
{
	double s = static_cast<double>(b) * 0.114;
	s = s + static_cast<double>(g) * 0.587;
	s = s + static_cast<double>(r) * 0.299;
	return static_cast<std::uint8_t>(s);
}

std::int64_t row_stride(std::int32_t width)
{
	std::int64_t bytes = 3 * std::int64_t{width};
	return bytes + (4 - bytes % 4) % 4;
}

namespace {

struct Geometry {
	std::int64_t width;
	std::int64_t rows;
	std::int64_t stride; // valid for width >= 0
	bool top_down;
};

Geometry geometry_of(const BITMAPINFOHEADER &info)
{
	std::int64_t height = info.biHeight;
	return Geometry{
		.width = info.biWidth,
		.rows = height < 0 ? -height : height,
		.stride = info.biWidth >= 0 ? row_stride(info.biWidth) : 0,
		.top_down = height < 0,
	};
}

// Picture row y (0 at the top) to stored row.
std::int64_t stored_row(const Geometry &g, std::int64_t y)
{
	return g.top_down ? y : g.rows - 1 - y;
}

// Whether len bytes at pixel_offset + row * stride + skip lie in the body.
// stride > 0; row, skip and len are bounded by 2^31 pixels, so only the
// product can leave 64 bits, and it is checked before it is formed: a start
// inside the body needs row * stride <= size - pixel_offset, and the pixel
// offset is never below -14, so row can be at most (size + 14) / stride.
bool inside_body(const LoadedBitmap &bitmap, std::int64_t row, std::int64_t stride,
	std::int64_t skip, std::int64_t len)
{
	std::int64_t size = static_cast<std::int64_t>(bitmap.body_size);
	if (row > (size + static_cast<std::int64_t>(kFileHeaderSize)) / stride)
		return false;
	std::int64_t start = bitmap.pixel_offset + row * stride + skip;
	return start >= 0 && start <= size && len <= size - start;
}

void print_index(Output &out, const CutIndex &n)
{
	if (n.negative)
		out.write("-");
	out.write(n.digits);
}

void print_outside(Output &out, const CutIndex &n, const char *unit, std::int64_t count)
{
	out.write("index ");
	print_index(out, n);
	if (count > 0)
		out.print(" is outside the picture: %s run from 0 to %lld\n", unit,
			static_cast<long long>(count - 1));
	else
		out.print(" is outside the picture: it has no %s\n", unit);
}

void print_outside_file(Output &out)
{
	out.write("pixel data lies outside the file\n");
}

// Where the gray values of a run go: in run order, or reversed for a
// bottom-up column, whose run climbs from the bottom row. Plain data only:
// a fault while reading may abandon the batch.
struct GrayTarget {
	std::uint8_t *gray;
	std::size_t count;
	bool reversed;
};

void gray_batch(void *context, std::size_t index, const std::uint8_t *bgr, std::size_t n)
{
	const GrayTarget t = *static_cast<const GrayTarget *>(context);
	if (t.reversed) {
		std::uint8_t *to = t.gray + (t.count - 1 - index);
		for (std::size_t i = 0; i < n; ++i, bgr += 3)
			*(to - i) = gray_value(bgr[0], bgr[1], bgr[2]);
	} else {
		std::uint8_t *to = t.gray + index;
		for (std::size_t i = 0; i < n; ++i, bgr += 3)
			to[i] = gray_value(bgr[0], bgr[1], bgr[2]);
	}
}

// The gray values of a run, in picture order. nullopt when memory runs out
// or the pixels vanished under the cut (the file shrank).
std::optional<LineProfile> gray_line(const LoadedBitmap &bitmap, const PixelRun &run, bool reversed,
	Output &out, const MessageStyle &style)
{
	LineProfile profile{HeapBytes(static_cast<std::uint8_t *>(std::malloc(run.count))), run.count};
	if (!profile.values) {
		profile_memory_refused = true;
		out.print("not enough memory for a profile of %zu values\n", run.count);
		return std::nullopt;
	}
	GrayTarget target{profile.data(), run.count, reversed};
	if (!read_pixels(bitmap, run, gray_batch, &target)) {
		print_message(out, kReadError, style);
		return std::nullopt;
	}
	return profile;
}

std::optional<LineProfile> cut_column(const LoadedBitmap &bitmap, const CutIndex &n,
	Output &out, const MessageStyle &style)
{
	Geometry g = geometry_of(bitmap.info);
	if (n.value < 0 || n.value >= g.width) {
		print_outside(out, n, "columns", g.width);
		return std::nullopt;
	}
	if (g.rows == 0)
		return LineProfile{};
	// Stored rows are evenly spaced, so the first and last bound them all.
	std::int64_t skip = 3 * n.value;
	if (!inside_body(bitmap, 0, g.stride, skip, 3) ||
		!inside_body(bitmap, g.rows - 1, g.stride, skip, 3)) {
		print_outside_file(out);
		return std::nullopt;
	}
	PixelRun run{bitmap.pixel_offset + skip, g.stride, static_cast<std::size_t>(g.rows)};
	return gray_line(bitmap, run, !g.top_down, out, style);
}

std::optional<LineProfile> cut_row(const LoadedBitmap &bitmap, const CutIndex &n,
	Output &out, const MessageStyle &style)
{
	Geometry g = geometry_of(bitmap.info);
	if (g.width < 0) {
		out.write("negative biWidth: no row can be cut\n");
		return std::nullopt;
	}
	if (n.value < 0 || n.value >= g.rows) {
		print_outside(out, n, "rows", g.rows);
		return std::nullopt;
	}
	if (g.width == 0)
		return LineProfile{};
	std::int64_t row = stored_row(g, n.value);
	if (!inside_body(bitmap, row, g.stride, 0, 3 * g.width)) {
		print_outside_file(out);
		return std::nullopt;
	}
	PixelRun run{bitmap.pixel_offset + row * g.stride, 3, static_cast<std::size_t>(g.width)};
	return gray_line(bitmap, run, false, out, style);
}

} // namespace

std::optional<LineProfile> cut_line(const LoadedBitmap &bitmap, char axis, const CutIndex &n,
	Output &out, const MessageStyle &style)
{
	if (axis != 'x' && axis != 'y')
		return LineProfile{};
	const char head[] = {'c', 'u', 't', ' ', axis, ' ', '=', ' '};
	out.write({head, sizeof head});
	print_index(out, n);
	out.write(" \n");
	return axis == 'x' ? cut_column(bitmap, n, out, style) : cut_row(bitmap, n, out, style);
}

} // namespace lumacut
