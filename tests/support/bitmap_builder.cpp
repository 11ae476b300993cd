/*
 * Turns a BitmapLayout into the bytes of a bitmap file and, from the same layout, into the header
 * report and gray values expected for it. make_bitmap and the header text take bfSize and
 * bfOffBits from the same helpers, so they agree even when overridden. The gray values come from
 * the layout's pixel function, not from the stored bytes.
 */
#include "bitmap_builder.hpp"

#include <cstdio>
#include <cstdlib>

namespace lumacut::test {

Pixel distinct_pixel(int x, int y)
{
	// A step in x adds 37, 13 and 101 to B, G and R, a step in y 11, 71 and 29; none is a multiple
	// of 256, so the mask cannot make neighbours equal.
	return Pixel{
		static_cast<std::uint8_t>((x * 37 + y * 11 + 5) & 0xFF),
		static_cast<std::uint8_t>((x * 13 + y * 71 + 90) & 0xFF),
		static_cast<std::uint8_t>((x * 101 + y * 29 + 200) & 0xFF),
	};
}

namespace {

std::int64_t rows_of(const BitmapLayout &s)
{
	// Widened first, as the lowest 32-bit height has no positive 32-bit counterpart.
	return std::llabs(std::int64_t{s.height});
}

// A negative width stores no pixels.
std::int64_t stride_of(const BitmapLayout &s)
{
	// Rounds three bytes per pixel up to a multiple of four: width 5 needs 15 and takes 16.
	return s.width < 0 ? 0 : (3 * std::int64_t{s.width} + 3) / 4 * 4;
}

std::uint32_t pixel_bytes(const BitmapLayout &s)
{
	std::int64_t rows = s.stored_rows.value_or(rows_of(s));
	// The default layout gives 4 * 16 = 64; trim lowers this, and the default bfSize with it.
	return static_cast<std::uint32_t>(rows * stride_of(s) - s.trim);
}

std::string format_line(const char *format, long long value)
{
	char line[128];
	// n is the untruncated length, so a line must stay under 128 characters.
	int n = std::snprintf(line, sizeof line, format, value);
	return std::string(line, static_cast<std::size_t>(n));
}

} // namespace

// An override changes only the header field; make_bitmap still puts the pixels right after the
// gap.
std::uint32_t bf_off_bits_of(const BitmapLayout &s)
{
	return s.bf_off_bits.value_or(14 + s.info_size + s.gap);
}

std::uint32_t bf_size_of(const BitmapLayout &s)
{
	return s.bf_size.value_or(14 + s.info_size + s.gap + pixel_bytes(s));
}

void put_u16le(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint16_t v)
{
	bytes[at] = static_cast<std::uint8_t>(v);
	bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32le(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> make_bitmap(const BitmapLayout &s)
{
	const std::size_t pixels_at = 14 + s.info_size + s.gap;
	// Makes room for the trimmed bytes too, so whole rows can be written before the tail is cut.
	// The fixed fields reach byte 53, so info_size plus gap must be at least 40.
	std::vector<std::uint8_t> bytes(pixels_at + pixel_bytes(s) + s.trim, 0);
	put_u16le(bytes, 0, 0x4D42);
	put_u32le(bytes, 2, bf_size_of(s));
	put_u16le(bytes, 6, s.reserved1);
	put_u16le(bytes, 8, s.reserved2);
	put_u32le(bytes, 10, bf_off_bits_of(s));
	put_u32le(bytes, 14, s.info_size);
	put_u32le(bytes, 18, static_cast<std::uint32_t>(s.width));
	put_u32le(bytes, 22, static_cast<std::uint32_t>(s.height));
	put_u16le(bytes, 26, s.planes);
	put_u16le(bytes, 28, s.bit_count);
	put_u32le(bytes, 30, s.compression);
	put_u32le(bytes, 34, s.size_image);
	put_u32le(bytes, 38, static_cast<std::uint32_t>(s.x_ppm));
	put_u32le(bytes, 42, static_cast<std::uint32_t>(s.y_ppm));
	put_u32le(bytes, 46, s.clr_used);
	put_u32le(bytes, 50, s.clr_important);
	// Bytes after the first 40 of a longer header, and the gap, are marked so
	// that reading them as pixels would show.
	for (std::size_t i = 54; i < pixels_at; ++i)
		bytes[i] = 0xEE;

	const std::int64_t rows = rows_of(s);
	const std::int64_t stored = s.stored_rows.value_or(rows);
	// Without the stride check, a negative width would start the padding count below zero and
	// write stray bytes. Stored rows beyond |height| stay zero.
	for (std::int64_t r = 0; r < stored && r < rows && stride_of(s) > 0; ++r) {
		// Height 4 stores y = 3 first, height -4 stores y = 0 first.
		int y = static_cast<int>(s.height < 0 ? r : rows - 1 - r);
		std::size_t at = pixels_at + static_cast<std::size_t>(r * stride_of(s));
		for (int x = 0; x < s.width; ++x, at += 3) {
			Pixel p = s.pixel(x, y);
			bytes[at] = p.b;
			bytes[at + 1] = p.g;
			bytes[at + 2] = p.r;
		}
		// Padding holds bright bytes, never read as a pixel.
		for (std::int64_t pad = 3 * std::int64_t{s.width}; pad < stride_of(s); ++pad, ++at)
			bytes[at] = 0xFF;
	}
	bytes.resize(bytes.size() - s.trim);
	for (std::uint32_t i = 0; i < s.extra; ++i)
		bytes.push_back(static_cast<std::uint8_t>(0xA0 + i % 16));
	return bytes;
}

// DWORD values are expected as signed numbers: 4294967295 prints as -1.
std::string file_block(const BitmapLayout &s)
{
	return "------ BITMAPFILEHEADER ------\n"
	       "WORD  \t bfType      \t\t 4D42 ('BM') \n" +
		format_line("DWORD \t bfSize      \t\t %lld(byte) \n", std::int32_t(bf_size_of(s))) +
		format_line("WORD  \t bfReserved1 \t\t %lld \n", s.reserved1) +
		format_line("WORD  \t bfReserved2 \t\t %lld \n", s.reserved2) +
		format_line("DWORD \t bfOffBits   \t\t %lld \n", std::int32_t(bf_off_bits_of(s)));
}

std::string info_block(const BitmapLayout &s)
{
	return "------ BITMAPINFOHEADER ------\n" +
		format_line("DWORD \t biSize          \t %lld \n", std::int32_t(s.info_size)) +
		format_line("LONG  \t biWidth         \t %lld \n", s.width) +
		format_line("LONG  \t biHeight        \t %lld \n", s.height) +
		format_line("WORD  \t biPlanes        \t %lld \n", s.planes) +
		format_line("WORD  \t biBitCount      \t %lld \n", s.bit_count) +
		format_line("DWORD \t biCompression   \t %lld \n", std::int32_t(s.compression)) +
		format_line("DWORD \t biSizeImage     \t %lld \n", std::int32_t(s.size_image)) +
		format_line("LONG  \t biXPelsPerMeter \t %lld \n", s.x_ppm) +
		format_line("LONG  \t biYPelsPerMeter \t %lld \n", s.y_ppm) +
		format_line("DWORD \t biClrUsed       \t %lld \n", std::int32_t(s.clr_used)) +
		format_line("DWORD \t biClrImportant  \t %lld \n", std::int32_t(s.clr_important));
}

int reference_gray(Pixel p)
{
	// Added in the order B, G, R, since another order may round differently, then truncated: 5, 90
	// and 200 give 0.57 + 52.83 + 59.8 = 113.2, so 113.
	double s = p.b * 0.114;
	s += p.g * 0.587;
	s += p.r * 0.299;
	return static_cast<int>(s);
}

std::vector<int> column_of(const BitmapLayout &s, int x)
{
	std::vector<int> values;
	for (int y = 0; y < std::abs(s.height); ++y)
		values.push_back(reference_gray(s.pixel(x, y)));
	return values;
}

std::vector<int> row_of(const BitmapLayout &s, int y)
{
	std::vector<int> values;
	for (int x = 0; x < s.width; ++x)
		values.push_back(reference_gray(s.pixel(x, y)));
	return values;
}

std::string profile_text(const std::vector<int> &values)
{
	// The last value gets the line ending too; no values give an empty text.
	std::string text;
	for (int v : values)
		text += format_line("%lld \r\n", v);
	return text;
}

std::string report(const BitmapLayout &layout, const std::string &path)
{
	return "file name [" + path + "]\n" + file_block(layout) + info_block(layout);
}

} // namespace lumacut::test
