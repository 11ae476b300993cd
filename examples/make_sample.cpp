// Writes examples/gradient.bmp: a 64 x 48 24-bit bitmap worth profiling.
// Red rises from left to right, blue from top to bottom and green along the
// diagonal, so the picture runs from black at the top left to orange at the
// top right, blue at the bottom left and white at the bottom right; a dark
// block and a white stripe give the profile sharp edges.
#include "bitmap_builder.hpp"
#include "files.hpp"

#include <cstdio>
#include <exception>

using lumacut::test::Pixel;

namespace {

Pixel sample_pixel(int x, int y)
{
	if (x >= 16 && x < 32 && y >= 12 && y < 36)
		return Pixel{20, 20, 20};
	if (x >= 44 && x < 48)
		return Pixel{255, 255, 255};
	return Pixel{
		static_cast<std::uint8_t>(y * 255 / 47),
		static_cast<std::uint8_t>((x + y) * 255 / 110),
		static_cast<std::uint8_t>(x * 255 / 63),
	};
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fputs("usage: make_sample out.bmp\n", stderr);
		return 2;
	}
	lumacut::test::BitmapLayout layout{.width = 64, .height = 48};
	layout.pixel = sample_pixel;
	layout.size_image = 64 * 3 * 48;
	try {
		lumacut::test::write_file(argv[1], lumacut::test::make_bitmap(layout));
	} catch (const std::exception &e) {
		std::fprintf(stderr, "make_sample: %s\n", e.what());
		return 1;
	}
	return 0;
}
