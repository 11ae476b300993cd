// Bitmaps built in code, and the report and profile they should give. The
// expectations are written from the format's own patterns with printf, apart
// from the tool's code, so a slip in either shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumacut::test {

struct Pixel {
	std::uint8_t b, g, r;
};

// Every pixel differs in B, G and R from its neighbours, so a swapped channel,
// a flipped row or a wrong column shows in the gray values.
Pixel distinct_pixel(int x, int y);

struct BitmapLayout {
	std::int32_t width = 5;
	std::int32_t height = 4; // negative: stored top-down
	std::uint32_t info_size = 40;
	std::uint16_t bit_count = 24;
	std::uint32_t gap = 0;   // bytes between the headers and the pixel data
	std::uint32_t extra = 0; // bytes after bfSize
	std::uint32_t trim = 0;  // bytes cut from the end of the pixel data
	std::optional<std::uint32_t> bf_size = std::nullopt;     // default: the real size
	std::optional<std::uint32_t> bf_off_bits = std::nullopt; // default: the real offset
	std::uint16_t reserved1 = 0, reserved2 = 0, planes = 1;
	std::uint32_t compression = 0, size_image = 0, clr_used = 0, clr_important = 0;
	std::int32_t x_ppm = 2835, y_ppm = 2835;
	std::function<Pixel(int x, int y)> pixel = distinct_pixel; // y = 0 is the top row
	// Pixel rows actually stored; default |height|. Lets a header claim more
	// rows than the file holds.
	std::optional<std::int64_t> stored_rows = std::nullopt;
};

std::vector<std::uint8_t> make_bitmap(const BitmapLayout &layout);

std::uint32_t bf_size_of(const BitmapLayout &layout);
std::uint32_t bf_off_bits_of(const BitmapLayout &layout);

// The two header blocks as the console shows them.
std::string file_block(const BitmapLayout &layout);
std::string info_block(const BitmapLayout &layout);
// What a run prints before the cut line: the file name line and both blocks.
std::string report(const BitmapLayout &layout, const std::string &path);

int reference_gray(Pixel p);
std::vector<int> column_of(const BitmapLayout &layout, int x); // top to bottom
std::vector<int> row_of(const BitmapLayout &layout, int y);    // left to right

// Profile file bytes: "%d \r\n" per value.
std::string profile_text(const std::vector<int> &values);

void put_u16le(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint16_t v);
void put_u32le(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t v);

} // namespace lumacut::test
