// Writes a width x height 24-bit bitmap for the benchmark, row by row, so a
// multi-gigabyte picture needs no more memory than one row.
#include "bitmap_builder.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fputs("usage: make_bitmap out.bmp width height\n", stderr);
		return 2;
	}
	const long long width = std::atoll(argv[2]), height = std::atoll(argv[3]);
	const long long stride = (3 * width + 3) / 4 * 4;
	if (width <= 0 || height <= 0 || 54 + stride * height > 0xFFFFFFFFLL) {
		std::fputs("make_bitmap: the size does not fit a bitmap\n", stderr);
		return 2;
	}
	// The headers of a 0-row picture, then the real height and sizes.
	lumacut::test::BitmapLayout layout{.width = static_cast<std::int32_t>(width), .height = 0};
	std::vector<std::uint8_t> head = lumacut::test::make_bitmap(layout);
	lumacut::test::put_u32le(head, 2, static_cast<std::uint32_t>(54 + stride * height));
	lumacut::test::put_u32le(head, 22, static_cast<std::uint32_t>(height));
	lumacut::test::put_u32le(head, 34, static_cast<std::uint32_t>(stride * height));

	std::FILE *f = std::fopen(argv[1], "wb");
	if (!f) {
		std::perror(argv[1]);
		return 1;
	}
	std::fwrite(head.data(), 1, head.size(), f);
	std::vector<std::uint8_t> row(static_cast<std::size_t>(stride), 0);
	for (long long y = 0; y < height; ++y) {
		for (long long x = 0; x < width; ++x) {
			lumacut::test::Pixel p = lumacut::test::distinct_pixel(static_cast<int>(x), static_cast<int>(y));
			row[static_cast<std::size_t>(3 * x)] = p.b;
			row[static_cast<std::size_t>(3 * x + 1)] = p.g;
			row[static_cast<std::size_t>(3 * x + 2)] = p.r;
		}
		std::fwrite(row.data(), 1, row.size(), f);
	}
	if (std::fclose(f) != 0) {
		std::perror(argv[1]);
		return 1;
	}
	return 0;
}
