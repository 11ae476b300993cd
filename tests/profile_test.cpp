#include "bitmap_builder.hpp"
#include "capture.hpp"
#include "cases.hpp"
#include "expected_messages.hpp"
#include "files.hpp"
#include "profile/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>

#ifndef _WIN32
#include <csignal>
#endif

namespace lumacut {
namespace {

using test::BitmapLayout;
using test::Pixel;

TEST(Gray, NeutralLevelsLoseOneOnlyWhereTheWeightsFallShort)
{
	const std::vector<int> one_low = {23, 46, 57, 59, 92, 114, 118, 127, 184, 205, 223, 228, 236,
		241, 249, 254};
	for (int v = 0; v < 256; ++v) {
		auto level = static_cast<std::uint8_t>(v);
		bool low = std::find(one_low.begin(), one_low.end(), v) != one_low.end();
		EXPECT_EQ(gray_value(level, level, level), low ? v - 1 : v) << "level " << v;
	}
}

TEST(Gray, WeighsBlueGreenRedInThatOrder)
{
	struct Row {
		std::uint8_t b, g, r, gray;
	};
	for (Row row : {Row{100, 150, 200, 159}, Row{0, 0, 255, 76}, Row{0, 255, 0, 149},
		     Row{255, 0, 0, 29}, Row{0, 0, 0, 0}, Row{255, 255, 255, 255}})
		EXPECT_EQ(gray_value(row.b, row.g, row.r), row.gray)
			<< int(row.b) << "," << int(row.g) << "," << int(row.r);
}

TEST(Profile, RowStrideRoundsUpToFourBytesWithoutWrapping)
{
	struct Row {
		std::int32_t width;
		std::int64_t stride;
	};
	for (Row row : {Row{0, 0}, Row{1, 4}, Row{2, 8}, Row{3, 12}, Row{4, 12}, Row{5, 16},
		     Row{1 << 30, 3221225472}, Row{0x55555556, 4294967300}, Row{INT32_MAX, 6442450944}})
		EXPECT_EQ(row_stride(row.width), row.stride) << row.width;
}

// An index as the argument parser gives it; the digits stay alive with the
// test program.
CutIndex index(std::int64_t n)
{
	static std::deque<std::string> texts;
	const std::string &digits = texts.emplace_back(std::to_string(n < 0 ? -n : n));
	return CutIndex{n, n < 0, digits};
}

std::string shown(const CutIndex &n)
{
	std::string text(n.negative ? "-" : "");
	return text.append(n.digits);
}

std::vector<int> as_ints(const LineProfile &profile)
{
	return std::vector<int>(profile.begin(), profile.end());
}

// Every column and every row of small pictures, both row orders: padding
// (widths 1 to 5), a flipped row order or a swapped channel would show.
TEST(Cut, TakesEveryColumnAndRowInPictureOrder)
{
	for (const BitmapLayout &layout : test::padded_layouts()) {
		SCOPED_TRACE(testing::Message() << layout.width << "x" << layout.height);
		std::vector<std::uint8_t> file = test::make_bitmap(layout);
		test::Capture report;
		std::optional<LoadedBitmap> bitmap = load_bitmap_bytes(file, "in.bmp", report.out());
		ASSERT_TRUE(bitmap);
		for (int x = 0; x < layout.width; ++x) {
			test::Capture out;
			EXPECT_EQ(as_ints(*cut_line(*bitmap, 'x', index(x), out.out())), test::column_of(layout, x))
				<< "column " << x;
			EXPECT_EQ(out.text(), "cut x = " + std::to_string(x) + " \n");
		}
		for (int y = 0; y < std::abs(layout.height); ++y) {
			test::Capture out;
			EXPECT_EQ(as_ints(*cut_line(*bitmap, 'y', index(y), out.out())), test::row_of(layout, y))
				<< "row " << y;
			EXPECT_EQ(out.text(), "cut y = " + std::to_string(y) + " \n");
		}
	}
}

TEST(Cut, OtherAxisLettersCutNothingAndPrintNothing)
{
	std::vector<std::uint8_t> file = test::make_bitmap(BitmapLayout{});
	test::Capture report;
	std::optional<LoadedBitmap> bitmap = load_bitmap_bytes(file, "in.bmp", report.out());
	for (char axis : {'X', 'Y', 'z', '\0'}) {
		test::Capture out;
		EXPECT_TRUE(cut_line(*bitmap, axis, index(0), out.out())->empty());
		EXPECT_EQ(out.text(), "");
	}
}

struct CutCase {
	const char *name;
	BitmapLayout layout;
	char axis;
	CutIndex n;
	std::string message;          // after the cut line; empty for a cut that succeeds
	std::vector<int> values = {}; // when it succeeds
};

const std::string kOutside = "pixel data lies outside the file\n";

std::vector<CutCase> cut_cases()
{
	BitmapLayout layout = BitmapLayout{.width = 5, .height = 4};
	// A header that claims rows the file does not hold.
	const BitmapLayout missing_rows{.width = 5, .height = 4, .stored_rows = 2};
	// The pixel data starts 4 bytes before the body, inside the file header.
	const BitmapLayout early{.width = 5, .height = 4, .bf_off_bits = 10};
	// The last stored row (the top, bottom-up) lacks its one padding byte.
	const BitmapLayout unpadded{.width = 5, .height = 2, .trim = 1};
	return {
		{"x_negative", layout, 'x', index(-1), "index -1 is outside the picture: columns run from 0 to 4\n"},
		{"x_width", layout, 'x', index(5), "index 5 is outside the picture: columns run from 0 to 4\n"},
		{"y_negative", layout, 'y', index(-1), "index -1 is outside the picture: rows run from 0 to 3\n"},
		{"y_height", layout, 'y', index(4), "index 4 is outside the picture: rows run from 0 to 3\n"},
		{"y_top_down_height", BitmapLayout{.width = 5, .height = -4}, 'y', index(4),
			"index 4 is outside the picture: rows run from 0 to 3\n"},
		{"beyond_32_bits", BitmapLayout{.width = 130, .height = 1}, 'x', CutIndex{std::int64_t{1} << 32, false, "4294967416"},
			"index 4294967416 is outside the picture: columns run from 0 to 129\n"},
		{"x_no_columns", BitmapLayout{.width = 0, .height = 4}, 'x', index(0), "index 0 is outside the picture: it has no columns\n"},
		{"y_no_rows", BitmapLayout{.width = 5, .height = 0}, 'y', index(0), "index 0 is outside the picture: it has no rows\n"},
		{"x_negative_width", BitmapLayout{.width = -5, .height = 4}, 'x', index(0), "index 0 is outside the picture: it has no columns\n"},
		{"y_negative_width", BitmapLayout{.width = -5, .height = 4}, 'y', index(0), "negative biWidth: no row can be cut\n"},
		{"x_height_zero", BitmapLayout{.width = 5, .height = 0}, 'x', index(2), "", {}},
		{"y_width_zero", BitmapLayout{.width = 0, .height = 3}, 'y', index(2), "", {}},
		{"x_rows_missing", missing_rows, 'x', index(0), kOutside},
		{"y_row_missing", missing_rows, 'y', index(0), kOutside},
		{"y_row_present", missing_rows, 'y', index(3), "", test::row_of(missing_rows, 3)},
		{"offset_past_file", BitmapLayout{.width = 5, .height = 4, .bf_off_bits = 0xFFFFFFFF}, 'x',
			index(0), kOutside},
		{"x_byte_before_body", early, 'x', index(0), kOutside},
		{"y_byte_before_body", early, 'y', index(3), kOutside},
		{"width_2_30_row", BitmapLayout{.width = 1 << 30, .height = 1, .stored_rows = 0}, 'y',
			index(0), kOutside},
		// 3 * 0x55555556 wraps to 2 in 32 bits, a stride of 4: the body holds
		// two such rows, so only a wrapped stride would cut.
		{"width_wrapping_stride", BitmapLayout{.width = 0x55555556, .height = 2, .extra = 8, .bf_size = 14 + 40 + 8, .stored_rows = 0},
			'x', index(0), kOutside},
		// (2^31 - 1) rows of 2^32 + 4 bytes: the product leaves 64 bits.
		{"stride_times_rows_beyond_64_bits", BitmapLayout{.width = 0x55555556, .height = INT32_MIN, .extra = 8, .bf_size = 14 + 40 + 8,
			 .stored_rows = 0},
			'y', index(INT32_MAX), kOutside},
		{"height_int32_min", BitmapLayout{.width = 1, .height = INT32_MIN, .stored_rows = 2}, 'x',
			index(0), kOutside},
		{"height_int32_min_last_row", BitmapLayout{.width = 1, .height = INT32_MIN, .stored_rows = 2},
			'y', index(INT32_MAX), kOutside},
		{"unpadded_last_row_column", unpadded, 'x', index(4), "", test::column_of(unpadded, 4)},
		{"unpadded_last_row_row", unpadded, 'y', index(0), "", test::row_of(unpadded, 0)},
	};
}

TEST(Cut, ReadsOnlyInsideThePictureAndTheBody)
{
	for (const CutCase &c : cut_cases()) {
		SCOPED_TRACE(c.name);
		std::vector<std::uint8_t> file = test::make_bitmap(c.layout);
		test::Capture report;
		std::optional<LoadedBitmap> bitmap = load_bitmap_bytes(file, "in.bmp", report.out());
		ASSERT_TRUE(bitmap);
		test::Capture out;
		std::optional<LineProfile> profile = cut_line(*bitmap, c.axis, c.n, out.out());
		std::string cut = std::string("cut ") + c.axis + " = " + shown(c.n) + " \n";
		EXPECT_EQ(out.text(), cut + c.message);
		EXPECT_EQ(profile.has_value(), c.message.empty());
		if (profile) {
			EXPECT_EQ(as_ints(*profile), c.values);
		}
	}
}

TEST(Cut, PixelOffsetInsideTheFileHeaderCutsWhatLiesInTheBody)
{
	BitmapLayout layout = BitmapLayout{.width = 5, .height = 4};
	layout.bf_off_bits = 10;
	std::vector<std::uint8_t> file = test::make_bitmap(layout);
	test::Capture out;
	std::optional<LoadedBitmap> bitmap = load_bitmap_bytes(file, "in.bmp", out.out());
	std::optional<LineProfile> column = cut_line(*bitmap, 'x', index(2), out.out());
	ASSERT_TRUE(column);
	EXPECT_EQ(column->size(), 4u);
	// Column 2 of stored row 0 starts 2 bytes into the body.
	EXPECT_EQ(column->data()[3], gray_value(file[16], file[17], file[18]));
}

// The system's reads without its map, as on a system that offers none: the
// line then comes in windows of rows or one read per row.
const InputOps kReadsOnly{kSystemInput.open, kSystemInput.close, kSystemInput.read, kSystemInput.read_at,
	kSystemInput.regular_file_size,
	[](os::Handle, std::size_t) -> std::optional<os::Map> { return std::nullopt; }};

// A regular file's line is read when it is cut. When another program
// truncates the file first, every way of reading it (a window of rows, a
// read per row, a map of the file) must fail as a read error: a short read
// is never a zero pixel, and a map's vanished pages never kill the run.
TEST(Cut, FileTruncatedUnderTheCutIsAReadError)
{
	struct Row {
		const char *name;
		BitmapLayout layout;
		char axis;
		std::int64_t n;
	};
	const Row rows[] = {
		{"column_in_windows", BitmapLayout{.width = 300, .height = 200}, 'x', 299},
		{"row", BitmapLayout{.width = 300, .height = 200}, 'y', 0},
		// rows over a page apart: the map, or one read per row
		{"column_of_sparse_rows", BitmapLayout{.width = 1400, .height = 100}, 'x', 1399},
	};
	for (const auto &[row, ops] : {std::pair{rows[0], &kSystemInput}, {rows[1], &kSystemInput},
		     {rows[2], &kSystemInput}, {rows[0], &kReadsOnly}, {rows[2], &kReadsOnly}}) {
		SCOPED_TRACE(testing::Message() << row.name << (ops == &kReadsOnly ? " without a map" : ""));
		test::TempDir dir;
		std::string path = dir.file("in.bmp");
		test::write_file(path, test::make_bitmap(row.layout));
		test::Capture report;
		std::optional<LoadedBitmap> bitmap = load_bitmap(path.c_str(), report.out(), {}, *ops);
		ASSERT_TRUE(bitmap);
		std::filesystem::resize_file(path, 100);
		test::Capture out;
		CutIndex n = index(row.n);
		EXPECT_FALSE(cut_line(*bitmap, row.axis, n, out.out()));
		EXPECT_EQ(out.text(), std::string("cut ") + row.axis + " = " + shown(n) + " \n" + test::kReadError);
	}
}

// A file shortened within the page its old end was on: its map reads the
// lost bytes as zeros, with no fault to catch. The file is faked through the
// input seam: its map holds every byte, but after the load the file reports
// a shorter size, as after another program's truncate.
struct ShrinkingFile {
	static inline std::vector<std::uint8_t> bytes;
	static inline std::uint64_t size_after_load = 0;
	static constexpr InputOps ops{
		[](const char *, int &, os::InputFacts &facts) -> os::Handle {
			facts.regular_size = bytes.size();
			return 3;
		},
		[](os::Handle) {},
		[](os::Handle, std::uint8_t *dst, std::size_t n) {
			std::copy_n(bytes.begin(), n, dst);
			return n;
		},
		[](os::Handle, std::uint8_t *dst, std::size_t n, std::uint64_t at) {
			std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, dst);
			return n;
		},
		[](os::Handle) -> std::optional<std::uint64_t> { return size_after_load; },
		[](os::Handle, std::size_t size) -> std::optional<os::Map> { return os::Map{bytes.data(), size}; },
	};
};

TEST(Cut, FileShortenedUnderTheMapIsAReadError)
{
	// Dense and sparse columns both go through the map.
	for (BitmapLayout layout : {BitmapLayout{.width = 300, .height = 200}, BitmapLayout{.width = 1400, .height = 100}}) {
		SCOPED_TRACE(layout.width);
		ShrinkingFile::bytes = test::make_bitmap(layout);
		for (std::uint64_t size : {ShrinkingFile::bytes.size() - 1, std::uint64_t{8200}, std::uint64_t{0}}) {
			SCOPED_TRACE(size);
			ShrinkingFile::size_after_load = size;
			test::Capture report, out;
			std::optional<LoadedBitmap> bitmap = load_bitmap("in.bmp", report.out(), {}, ShrinkingFile::ops);
			ASSERT_TRUE(bitmap);
			// The last column reads the file's last pixel bytes.
			EXPECT_FALSE(cut_line(*bitmap, 'x', index(layout.width - 1), out.out()));
			EXPECT_EQ(out.text(), "cut x = " + std::to_string(layout.width - 1) + " \n" + test::kReadError);
		}
		ShrinkingFile::size_after_load = ShrinkingFile::bytes.size();
		test::Capture report, out;
		std::optional<LoadedBitmap> bitmap = load_bitmap("in.bmp", report.out(), {}, ShrinkingFile::ops);
		EXPECT_TRUE(cut_line(*bitmap, 'x', index(0), out.out())) << "a file that keeps its size cuts";
	}
}

// Every way of reading a regular file gives the gray values the bytes in
// memory give: windows of rows, sparse rows, bottom-up and top-down.
TEST(Cut, FileAndMemoryCutAlike)
{
	for (BitmapLayout layout : {BitmapLayout{.width = 300, .height = 200}, BitmapLayout{.width = 1400, .height = 70}, BitmapLayout{.width = 1400, .height = -70}, BitmapLayout{.width = 2000, .height = 3}, BitmapLayout{.width = 200000, .height = 3}}) {
		SCOPED_TRACE(testing::Message() << layout.width << "x" << layout.height);
		test::TempDir dir;
		std::string path = dir.file("in.bmp");
		std::vector<std::uint8_t> file = test::make_bitmap(layout);
		test::write_file(path, file);
		test::Capture report;
		std::optional<LoadedBitmap> mapped = load_bitmap(path.c_str(), report.out());
		std::optional<LoadedBitmap> read = load_bitmap(path.c_str(), report.out(), {}, kReadsOnly);
		std::optional<LoadedBitmap> in_memory = load_bitmap_bytes(file, path, report.out());
		ASSERT_TRUE(mapped && read && in_memory);
		for (auto [axis, n] : {std::pair{'x', 0}, {'x', layout.width - 1}, {'y', 0}, {'y', 2}}) {
			SCOPED_TRACE(testing::Message() << axis << " " << n);
			test::Capture out;
			const std::vector<int> expected = axis == 'x' ? test::column_of(layout, n) : test::row_of(layout, n);
			for (const LoadedBitmap *bitmap : {&*mapped, &*read, &*in_memory}) {
				std::optional<LineProfile> profile = cut_line(*bitmap, axis, index(n), out.out());
				ASSERT_TRUE(profile);
				EXPECT_EQ(as_ints(*profile), expected);
			}
		}
	}
}

#ifndef _WIN32
// The fault guard is the process's SIGBUS handler from the first map read
// on, installed once; a fault that is not a cut's goes on to the handler
// that was there before it (a sanitizer's, or the test's here).
TEST(Cut, FaultGuardPassesOtherFaultsOn)
{
	static volatile std::sig_atomic_t passed_on = 0;
	struct sigaction mine {};
	mine.sa_handler = [](int) { passed_on = 1; };
	sigemptyset(&mine.sa_mask);
	ASSERT_EQ(sigaction(SIGBUS, &mine, nullptr), 0);

	test::TempDir dir;
	std::string path = dir.file("in.bmp");
	test::write_file(path, test::make_bitmap(BitmapLayout{.width = 1400, .height = 100}));
	test::Capture report;
	std::optional<LoadedBitmap> bitmap = load_bitmap(path.c_str(), report.out());
	ASSERT_TRUE(bitmap);
	std::filesystem::resize_file(path, 100);
	test::Capture out;
	EXPECT_FALSE(cut_line(*bitmap, 'x', index(0), out.out()));
	EXPECT_EQ(passed_on, 0) << "the cut's own fault stays with the cut";

	struct sigaction now {};
	sigaction(SIGBUS, nullptr, &now);
	EXPECT_NE(now.sa_handler, mine.sa_handler) << "the guard stays installed";
	std::raise(SIGBUS);
	EXPECT_EQ(passed_on, 1);
}
#endif

TEST(ProfileFile, EachValueIsDecimalSpaceCrLf)
{
	EXPECT_EQ(format_profile(std::vector<std::uint8_t>{0, 7, 42, 100, 255}),
		"0 \r\n7 \r\n42 \r\n100 \r\n255 \r\n");
	EXPECT_EQ(format_profile({}), "");
	// Top pure red, middle pure green, bottom pure blue: 16 bytes.
	BitmapLayout layout = BitmapLayout{.width = 1, .height = 3};
	layout.pixel = [](int, int y) {
		return y == 0 ? Pixel{0, 0, 255} : y == 1 ? Pixel{0, 255, 0} : Pixel{255, 0, 0};
	};
	std::vector<std::uint8_t> file = test::make_bitmap(layout);
	test::Capture out;
	std::optional<LoadedBitmap> bitmap = load_bitmap_bytes(file, "in.bmp", out.out());
	EXPECT_EQ(format_profile(*cut_line(*bitmap, 'x', index(0), out.out())), "76 \r\n149 \r\n29 \r\n");
}

TEST(ProfileFile, WritesLongProfilesWhole)
{
	test::TempDir dir;
	std::string path = dir.file("line.csv");
	test::write_file(path, std::string(500000, 'x')); // truncated, not overwritten in place
	std::vector<std::uint8_t> profile(100003);
	for (std::size_t i = 0; i < profile.size(); ++i)
		profile[i] = static_cast<std::uint8_t>(i * 7);
	test::Capture out;
	EXPECT_TRUE(write_profile(path.c_str(), profile, out.out()));
	EXPECT_EQ(out.text(), "");
	EXPECT_EQ(test::read_file(path), format_profile(profile));

	EXPECT_TRUE(write_profile(path.c_str(), {}, out.out()));
	EXPECT_EQ(test::read_file(path), "");
}

TEST(ProfileFile, FailuresNameThePath)
{
	test::TempDir dir;
	std::string missing = dir.file("no/such/folder/line.csv");
	test::Capture out;
	EXPECT_FALSE(write_profile(missing.c_str(), std::vector<std::uint8_t>{1, 2}, out.out()));
	EXPECT_EQ(out.text(), "cannot create profile file [" + missing + "]: No such file or directory\n");
	test::Capture empty;
	EXPECT_FALSE(write_profile("", std::vector<std::uint8_t>{1, 2}, empty.out()));
	EXPECT_EQ(empty.text(), "cannot create profile file []: No such file or directory\n");

#ifndef _WIN32
	test::Capture full;
	EXPECT_FALSE(write_profile("/dev/full", std::vector<std::uint8_t>{1, 2}, full.out()));
	EXPECT_EQ(full.text(), "cannot write profile file [/dev/full]: No space left on device\n");
#endif
}

} // namespace
} // namespace lumacut
