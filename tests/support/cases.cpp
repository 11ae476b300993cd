/*
 * Builds tables of inputs paired with the results expected for them, and a set of layouts covering
 * row padding and row order. Expected header text comes from the same layout as the bytes.
 */
#include "cases.hpp"

#include "expected_messages.hpp"

#include <utility>

namespace lumacut::test {

// The expected text grows with the headers accepted: none for a bad signature, the file block for
// a bad size, both blocks for a wrong bit count.
std::vector<LoadRejection> load_rejections()
{
	const BitmapLayout layout;
	std::vector<std::uint8_t> swapped = make_bitmap(layout);
	std::swap(swapped[0], swapped[1]);
	const BitmapLayout eight{.bit_count = 8}, thirty_two{.bit_count = 32};
	const BitmapLayout oversized{.bf_size = bf_size_of(layout) + 1000};
	// Less the 14-byte file header, these sizes leave 0, -14 and 16 bytes, all short of the
	// 40-byte info header.
	const BitmapLayout no_body{.bf_size = 14}, negative_body{.bf_size = 0}, tiny_body{.bf_size = 30};
	std::vector<std::uint8_t> short_body = make_bitmap(tiny_body);
	short_body.resize(30);
	return {
		{"empty", {}, kReadError},
		{"ten_bytes", std::vector<std::uint8_t>(10, 'B'), kReadError},
		{"zip", {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}, "{in}" + kNotBitmap},
		{"swapped_signature", swapped, "{in}" + kNotBitmap},
		{"bf_size_beyond_file", make_bitmap(oversized), file_block(oversized) + kReadError},
		{"bf_size_14", make_bitmap(no_body), file_block(no_body) + kReadError},
		{"bf_size_0", make_bitmap(negative_body), file_block(negative_body) + kReadError},
		{"body_shorter_than_info_header", short_body, file_block(tiny_body) + kReadError},
		{"eight_bit", make_bitmap(eight), file_block(eight) + info_block(eight) + kNot24Bit},
		{"thirty_two_bit", make_bitmap(thirty_two), file_block(thirty_two) + info_block(thirty_two) + kNot24Bit},
	};
}

// The number is read up to the first character that does not fit, and text without a leading
// number counts as 0. The literal "\xA0" "7" is split because the hex escape would otherwise take
// in the 7.
std::vector<IndexText> index_texts()
{
	return {
		{"plain", "7", 7, "7"},
		{"leading_space", " 7", 7, "7"},
		{"plus", "+7", 7, "7"},
		{"suffix", "7px", 7, "7"},
		{"letters_after", "12abc", 12, "12"},
		{"every_white_space", "\t\n\v\f\r 12", 12, "12"},
		{"negative", "-3", -3, "-3"},
		{"leading_zeros", "007", 7, "7"},
		{"minus_zero", "-0", 0, "0"},
		{"letters", "abc", 0, "0"},
		{"space_after_sign", "- 7", 0, "0"},
		{"two_signs", "+-7", 0, "0"},
		{"empty", "", 0, "0"},
		{"high_byte_before", "\xA0" "7", 0, "0"}, // a byte above 0x7F is neither space nor digit
		{"high_byte", "\xB9", 0, "0"},
		{"int32_max", "2147483647", 2147483647, "2147483647"},
		{"int32_min", "-2147483648", -2147483648LL, "-2147483648"},
	};
}

std::vector<BitmapLayout> padded_layouts()
{
	// Widths 1 to 5 need 1, 2, 3, 0 and 1 padding bytes; each is paired with bottom-up, top-down
	// and single-row heights.
	std::vector<BitmapLayout> layouts;
	for (int width = 1; width <= 5; ++width)
		for (int height : {3, -3, 1})
			layouts.push_back(BitmapLayout{.width = width, .height = height});
	return layouts;
}

} // namespace lumacut::test
