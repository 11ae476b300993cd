// Writes the fuzzer's seed corpus: valid and broken 24-bit bitmaps, each
// followed by the axis and index trailer the fuzz target reads.
#include "bitmap_builder.hpp"
#include "files.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using lumacut::test::BitmapLayout;

namespace {

// The length goes last because the target parses from the end: it takes the final byte modulo 16,
// so an index must stay under 16 characters to be split back whole. Axis x with index "-1" appends
// 'x', '-', '1', 2.
std::vector<std::uint8_t> with_trailer(std::vector<std::uint8_t> bitmap, char axis,
	const std::string &index)
{
	bitmap.push_back(static_cast<std::uint8_t>(axis));
	bitmap.insert(bitmap.end(), index.begin(), index.end());
	bitmap.push_back(static_cast<std::uint8_t>(index.size()));
	return bitmap;
}

std::vector<BitmapLayout> seeds()
{
	std::vector<BitmapLayout> all;
	// Widths 1 to 5 cover every row padding: 3, 6, 9, 12 and 15 pixel bytes need 1, 2, 3, 0 and 1
	// more to reach a multiple of four.
	for (int width = 1; width <= 5; ++width)
		all.push_back(lumacut::test::BitmapLayout{.width = width, .height = 3});
	BitmapLayout v4, v5, top_down, trimmed, extra, gap, short_file, eight_bit;
	v4.info_size = 108;
	v5.info_size = 124;
	top_down.height = -4;
	trimmed.trim = 1;
	extra.extra = 32;
	gap.gap = 12;
	short_file.bf_size = 4000;
	eight_bit.bit_count = 8;
	for (const BitmapLayout &s : {v4, v5, top_down, trimmed, extra, gap, short_file, eight_bit})
		all.push_back(s);
	return all;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fputs("usage: make_corpus folder\n", stderr);
		return 2;
	}
	const std::string dir = argv[1];
	// Axis z is neither x nor y, so the target expects an empty profile from it.
	const std::pair<char, const char *> cuts[] = {{'x', "0"}, {'y', "2"}, {'x', "-1"}, {'z', "1"}};
	try {
		// Runs on across layouts, so 13 layouts with 4 cuts give seed-0 to seed-51.
		int n = 0;
		for (const BitmapLayout &layout : seeds())
			for (auto [axis, index] : cuts)
				lumacut::test::write_file(dir + "/seed-" + std::to_string(n++),
					with_trailer(lumacut::test::make_bitmap(layout), axis, index));
	} catch (const std::exception &e) {
		std::fprintf(stderr, "make_corpus: %s\n", e.what());
		return 1;
	}
	return 0;
}
