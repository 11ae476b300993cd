// Case tables that more than one level of the tests runs: each list is
// written once, here, and run wherever it exercises different code (the
// loader on bytes, the loader on a file, the whole process).
#pragma once

#include "bitmap_builder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lumacut::test {

// Files the loader refuses, and everything it prints for each; {in} stands
// for the path the file was given by.
struct LoadRejection {
	const char *name;
	std::vector<std::uint8_t> file;
	std::string out;
};
std::vector<LoadRejection> load_rejections();

// Cut indexes as users type them: the index meant and how the cut line
// shows it.
struct IndexText {
	const char *name;
	std::string text;
	std::int64_t value;
	std::string shown;
};
std::vector<IndexText> index_texts();

// Layouts whose rows carry every amount of padding (widths 1 to 5), stored
// bottom-up, top-down and as a single row.
std::vector<BitmapLayout> padded_layouts();

} // namespace lumacut::test
