#include "bitmap_builder.hpp"
#include "capture.hpp"
#include "cases.hpp"
#include "expected_messages.hpp"
#include "files.hpp"
#include "bitmap/internal/format.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumacut {
namespace {

using test::BitmapLayout;
using test::file_block;
using test::info_block;
using test::make_bitmap;

using test::kNot24Bit;
using test::kNotBitmap;
using test::kReadError;

TEST(Bitmap, ReadsLittleEndianFieldsByteByByte)
{
	const std::uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF,
		0x00, 0x00, 0x00, 0x80};
	EXPECT_EQ(read_u16le(bytes, 0), 0x1234);
	EXPECT_EQ(read_u32le(bytes, 2), 0x12345678u);
	EXPECT_EQ(read_u32le(bytes, 6), 0xFFFFFFFFu);
	EXPECT_EQ(read_s32le(bytes, 6), -1);
	EXPECT_EQ(read_s32le(bytes, 10), INT32_MIN);
}

TEST(Bitmap, HeaderRecordsNeedTheirWholeLength)
{
	std::vector<std::uint8_t> file = make_bitmap(BitmapLayout{});
	std::span<const std::uint8_t> bytes(file);
	EXPECT_FALSE(parse_file_header(bytes.first(13)));
	EXPECT_TRUE(parse_file_header(bytes.first(14)));
	EXPECT_FALSE(parse_info_header(bytes.subspan(14, 39)));
	EXPECT_TRUE(parse_info_header(bytes.subspan(14, 40)));
}

// The report written out by hand, tabs and trailing spaces included, for a
// header whose every field holds a different value.
TEST(Bitmap, ReportPrintsEveryFieldInFileOrder)
{
	std::vector<std::uint8_t> bytes = {
		0x42, 0x4D, 0x36, 0x01, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x36, 0x00, 0x00, 0x00, // file
		0x28, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0xF6, 0xFF, 0xFF, 0xFF,             // size w h
		0x01, 0x00, 0x18, 0x00, 0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,             // planes ..
		0x13, 0x0B, 0x00, 0x00, 0x12, 0x0B, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,             // ppm, used
		0x04, 0x00, 0x00, 0x00};
	test::Capture out;
	print_file_header(out.out(), *parse_file_header(bytes));
	print_info_header(out.out(), *parse_info_header(std::span(bytes).subspan(14)));
	EXPECT_EQ(out.text(),
		"------ BITMAPFILEHEADER ------\n"
		"WORD  \t bfType      \t\t 4D42 ('BM') \n"
		"DWORD \t bfSize      \t\t 310(byte) \n"
		"WORD  \t bfReserved1 \t\t 1 \n"
		"WORD  \t bfReserved2 \t\t 65535 \n"
		"DWORD \t bfOffBits   \t\t 54 \n"
		"------ BITMAPINFOHEADER ------\n"
		"DWORD \t biSize          \t 40 \n"
		"LONG  \t biWidth         \t 10 \n"
		"LONG  \t biHeight        \t -10 \n"
		"WORD  \t biPlanes        \t 1 \n"
		"WORD  \t biBitCount      \t 24 \n"
		"DWORD \t biCompression   \t 3 \n"
		"DWORD \t biSizeImage     \t -1 \n"
		"LONG  \t biXPelsPerMeter \t 2835 \n"
		"LONG  \t biYPelsPerMeter \t 2834 \n"
		"DWORD \t biClrUsed       \t 5 \n"
		"DWORD \t biClrImportant  \t 4 \n");
}

// The tool's constants against the copy the tests keep, in every form.
TEST(Bitmap, MessagesAreTheirShiftJisAndUtf8Bytes)
{
	struct Row {
		const MessageText &text;
		std::string shift_jis, utf8;
	};
	for (const Row &row : {Row{lumacut::kReadError, kReadError, test::kReadErrorUtf8},
		     Row{lumacut::kNotBitmap, kNotBitmap, test::kNotBitmapUtf8}, Row{lumacut::kNot24Bit, kNot24Bit, test::kNot24BitUtf8}}) {
		EXPECT_EQ(row.text.shift_jis, row.shift_jis);
		EXPECT_EQ(row.text.utf8, row.utf8);
		test::Capture sjis, utf8;
		print_message(sjis.out(), row.text, {});
		print_message(utf8.out(), row.text, {MessageStyle::utf8});
		EXPECT_EQ(sjis.text(), row.shift_jis);
		EXPECT_EQ(utf8.text(), row.utf8);
	}
	EXPECT_EQ(kReadError.size(), 25u);
	EXPECT_EQ(kNotBitmap.size() + 2, 34u); // the format counts "%s"
	EXPECT_EQ(kNot24Bit.size(), 28u);
}

// A Windows console is handed UTF-16; the test stands in for the console.
TEST(Bitmap, WideConsoleGetsUtf16)
{
	static std::u16string handed;
	handed.clear();
	MessageStyle wide{MessageStyle::utf16, [](std::u16string_view text) { handed += text; }};
	test::Capture out;
	print_message(out.out(), lumacut::kNot24Bit, wide);
	EXPECT_EQ(out.text(), "");
	EXPECT_EQ(handed, u"24bit\u30ab\u30e9\u30fc\u4ee5\u5916\u306f\u6271\u3048\u307e\u305b\u3093\n");
}

// A memory output holds exactly what was printed, however long; a stream
// output keeps the reason of its first failed write.
TEST(Output, MemoryHoldsEveryByteOfLongText)
{
	Output out;
	const std::string path(5000, 'p');
	out.write("file name [");
	out.print("%s]\n%d", path.c_str(), -7);
	out.write(std::string_view("\0x", 2));
	EXPECT_EQ(out.text(), std::string("file name [") + path + "]\n-7" + std::string("\0x", 2));
	EXPECT_TRUE(out.flush());
	out.clear();
	out.print("%s", "");
	EXPECT_EQ(out.text(), "");
}

#ifndef _WIN32
TEST(Output, StreamKeepsTheFirstFailure)
{
	static int heard = 0, times = 0;
	heard = times = 0;
	std::FILE *full = std::fopen("/dev/full", "w");
	ASSERT_TRUE(full);
	{
		Output out(full, [](int err) { heard = err, ++times; });
		out.print("%s", "report\n");
		EXPECT_FALSE(out.flush());
		out.write("more");
		EXPECT_FALSE(out.flush());
		EXPECT_EQ(out.error(), ENOSPC);
	}
	std::fclose(full);
	EXPECT_EQ(heard, ENOSPC);
	EXPECT_EQ(times, 1);
}
#endif

// The table's output with {in} standing for the path.
std::string with_path(std::string out, const std::string &path)
{
	if (out.starts_with("{in}"))
		out.replace(0, 4, path);
	return out;
}

TEST(Bitmap, RejectsWithExactlyOneMessage)
{
	for (const test::LoadRejection &r : test::load_rejections()) {
		SCOPED_TRACE(r.name);
		test::Capture out;
		EXPECT_FALSE(load_bitmap_bytes(r.file, "in.bmp", out.out()));
		EXPECT_EQ(out.text(), with_path(r.out, "in.bmp"));
	}
}

TEST(Bitmap, AcceptsLongerHeadersCompressionAndTrailingBytes)
{
	for (const BitmapLayout &layout : {BitmapLayout{.info_size = 108}, BitmapLayout{.info_size = 124},
		     BitmapLayout{.compression = 3}, BitmapLayout{.extra = 1000}, BitmapLayout{.gap = 6}}) {
		std::vector<std::uint8_t> file = make_bitmap(layout);
		test::Capture out;
		std::optional<LoadedBitmap> bitmap = load_bitmap_bytes(file, "in.bmp", out.out());
		ASSERT_TRUE(bitmap);
		EXPECT_EQ(out.text(), file_block(layout) + info_block(layout));
		EXPECT_EQ(bitmap->body.size(), test::bf_size_of(layout) - 14);
		EXPECT_EQ(bitmap->pixel_offset, layout.info_size + layout.gap);
		EXPECT_EQ(bitmap->body.data(), file.data() + 14) << "the memory loader copies nothing";
	}
}

TEST(Bitmap, PixelOffsetBelowTheBodyStaysNegative)
{
	std::vector<std::uint8_t> file = make_bitmap({.bf_off_bits = 4});
	test::Capture out;
	EXPECT_EQ(load_bitmap_bytes(file, "in.bmp", out.out())->pixel_offset, -10);
}

// Open file descriptors, where the system lists them.
int open_descriptors()
{
	int n = 0;
#ifdef __linux__
	for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
		++n;
#endif
	return n;
}

TEST(BitmapFile, LoadsWhatTheMemoryLoaderLoadsAndClosesTheFileWhenReleased)
{
	test::TempDir dir;
	std::string path = dir.file("in.bmp");
	int before = open_descriptors();
	for (const test::LoadRejection &r : test::load_rejections()) {
		SCOPED_TRACE(r.name);
		test::write_file(path, r.file);
		test::Capture out;
		EXPECT_FALSE(load_bitmap(path.c_str(), out.out()));
		EXPECT_EQ(out.text(), with_path(r.out, path));
		EXPECT_EQ(open_descriptors(), before);
	}
	// A small file is read whole and closed at once; a bigger one stays open
	// for the cut, which reads only its line.
	for (const BitmapLayout &layout : {BitmapLayout{.extra = 17}, BitmapLayout{.width = 100, .height = 60, .extra = 17}}) {
		const bool whole = layout.width == 5;
		SCOPED_TRACE(whole);
		std::vector<std::uint8_t> file = make_bitmap(layout);
		test::write_file(path, file);
		test::Capture out;
		std::optional<LoadedBitmap> bitmap = load_bitmap(path.c_str(), out.out());
		ASSERT_TRUE(bitmap);
		EXPECT_EQ(bitmap->body_size, file.size() - 14 - 17);
		EXPECT_EQ(out.text(), file_block(layout) + info_block(layout));
		if (whole)
			EXPECT_TRUE(std::equal(bitmap->body.begin(), bitmap->body.end(), file.begin() + 14, file.end() - 17));
		else
			EXPECT_TRUE(bitmap->body.empty()) << "a regular file's body is read by the cut, not the loader";
#ifdef __linux__
		EXPECT_EQ(open_descriptors(), before + (whole ? 0 : 1)) << "open for the cut";
#endif
		release_input(*bitmap);
		EXPECT_EQ(open_descriptors(), before);
	}
}

// A file that another program shrinks once its size was taken and its file
// header read: it may now be below the 14 bytes already read, and no size
// arithmetic may wrap. The file is faked through the loader's seam.
struct ShrinkingFile {
	static inline std::vector<std::uint8_t> bytes;
	static inline std::uint64_t size_now = 0;
	static inline std::size_t position = 0;
	static std::size_t read_at(os::Handle, std::uint8_t *dst, std::size_t n, std::uint64_t at)
	{
		const std::uint64_t end = std::min<std::uint64_t>(size_now, bytes.size());
		const std::size_t got = at >= end ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, end - at));
		std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), got, dst);
		return got;
	}
	static constexpr InputOps ops{
		[](const char *, int &, os::InputFacts &facts) -> os::Handle {
			facts.regular_size = bytes.size();
			return position = 0, 3;
		},
		[](os::Handle) {},
		[](os::Handle, std::uint8_t *dst, std::size_t n) {
			std::size_t got = std::min(n, bytes.size() - position);
			std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), got, dst);
			return position += got, got;
		},
		read_at,
		[](os::Handle) -> std::optional<std::uint64_t> { return bytes.size(); },
		[](os::Handle, std::size_t) -> std::optional<os::Map> { return std::nullopt; },
	};
};

TEST(BitmapFile, FileShrinkingUnderTheLoaderIsAReadError)
{
	const BitmapLayout layout{.width = 100, .height = 60}; // too big to read whole
	ASSERT_GT(make_bitmap(layout).size(), 16u * 1024);
	ShrinkingFile::bytes = make_bitmap(layout);
	for (std::uint64_t size : {1u, 10u, 13u, 14u, 15u, 53u}) {
		SCOPED_TRACE(size);
		ShrinkingFile::size_now = size;
		test::Capture out;
		EXPECT_FALSE(load_bitmap("in.bmp", out.out(), {}, ShrinkingFile::ops));
		EXPECT_EQ(out.text(), file_block(layout) + kReadError);
	}
}

TEST(BitmapFile, MissingPathIsAReadError)
{
	for (const char *path : {"", "/nonexistent/in.bmp"}) {
		test::Capture out;
		EXPECT_FALSE(load_bitmap(path, out.out()));
		EXPECT_EQ(out.text(), kReadError);
	}
}

// The rule that reads a column of rows a page or more apart, driven
// through the input seam: a file in memory, a map of it, and a clock that
// charges each row what the test's model of the page cache says: a read
// costs the same for every row, and a mapped row costs a fault when it is
// not yet mapped, a fault mapping the next rows_per_fault rows too (large
// folios map many rows, small ones few), or a per-row cost given directly.
// The rule must come within 30 % of the cheapest mix of the two ways, along
// the column too, and never go to the disk a row at a time while the map
// takes major faults. These are costs the test sets, not timings.
//
// A cold file (`disk`) has none of its rows in the cache at first. The disk
// delivers them a window of `window` rows at a time, for window_ns: a map
// that touches a row of a window not yet asked for takes a major fault and
// waits for the window; touching the window's middle row starts reading the
// next window ahead, and the first touch of that one, by either way, waits
// for what is left of it, window_ns, as a minor fault. A read of a row no
// window brought in fetches that row alone, disk_read_ns, and starts no read-
// ahead. The cache answers which rows it holds, or cannot say.
struct CostedFile {
	static inline std::vector<std::uint8_t> bytes;
	static inline std::int64_t first = 0, step = 0;
	static inline std::vector<bool> was_read, mapped; // by row of the run
	static inline std::size_t delivered = 0, charged = 0;
	static inline std::uint64_t now = 0;
	static inline long majors = 0;
	static inline bool cold = false;
	// The model: either map_cost per row, or faults of fault_ns mapping
	// rows_per_fault rows, each mapped row touch_ns.
	static inline std::uint64_t (*map_cost)(std::size_t row) = nullptr;
	static inline std::size_t (*rows_per_fault)(std::size_t row) = nullptr;
	static inline std::uint64_t fault_ns = 0, touch_ns = 0, read_ns = 0;
	static inline std::uint64_t (*read_cost)(std::size_t row) = nullptr;
	enum Cache : char { absent, coming, held };
	static inline bool disk = false, cache_answers = false;
	static inline std::vector<Cache> cache; // by row of the run
	static inline std::size_t window = 0, disk_reads = 0;
	static inline std::uint64_t window_ns = 0, disk_read_ns = 0;

	// The window of `row` arrives: what the row's first touch waits for.
	static std::uint64_t wait_for_window(std::size_t row)
	{
		if (cache[row] == held)
			return 0;
		majors += cache[row] == absent;
		const std::size_t from = row / window * window;
		for (std::size_t r = from; r < std::min(from + window, cache.size()); ++r)
			cache[r] = held;
		return window_ns;
	}
	static std::uint64_t disk_map_cost(std::size_t row)
	{
		const std::uint64_t wait = wait_for_window(row);
		if (row % window == window / 2)
			for (std::size_t r = row + window / 2; r < std::min(row + window / 2 + window, cache.size()); ++r)
				cache[r] = cache[r] == absent ? coming : cache[r];
		return wait + map_cost_of(row);
	}
	static std::uint64_t disk_read_cost(std::size_t row)
	{
		if (cache[row] != absent)
			return wait_for_window(row) + read_ns;
		++disk_reads;
		cache[row] = held;
		return disk_read_ns;
	}
	static std::optional<bool> in_cache(os::Handle, const os::Map &, std::uint64_t at, std::size_t n)
	{
		if (!disk || !cache_answers)
			return std::nullopt;
		const auto row_at = [](std::uint64_t offset) {
			return static_cast<std::size_t>((static_cast<std::int64_t>(offset) - 14 - first) / step);
		};
		for (std::size_t r = row_at(at); r <= row_at(at + n - 3); ++r)
			if (cache[r] != held)
				return false;
		return true;
	}
	// What the map alone costs the cold file, from a cold start.
	static std::uint64_t map_alone()
	{
		cache.assign(cache.size(), absent);
		mapped.assign(mapped.size(), false);
		std::uint64_t cost = 0;
		for (std::size_t r = 0; r < cache.size(); ++r)
			cost += disk_map_cost(r);
		return cost;
	}

	static std::uint64_t read_cost_of(std::size_t row) { return read_cost ? read_cost(row) : read_ns; }
	static std::uint64_t map_cost_of(std::size_t row)
	{
		if (map_cost)
			return map_cost(row);
		if (mapped[row])
			return touch_ns;
		for (std::size_t r = row; r < std::min(row + rows_per_fault(row), mapped.size()); ++r)
			mapped[r] = true;
		return fault_ns + touch_ns;
	}
	// What the cheapest mix of the two ways would have cost, row by row.
	static std::uint64_t cheapest()
	{
		std::vector<bool> keep = mapped;
		std::uint64_t best = 0;
		if (map_cost) {
			for (std::size_t r = 0; r < was_read.size(); ++r)
				best += std::min(map_cost(r), read_cost_of(r));
			return best;
		}
		// Faults amortize: where the map wins, it wins for a fault's rows.
		for (std::size_t r = 0; r < was_read.size();) {
			const std::size_t k = std::min(rows_per_fault(r), was_read.size() - r);
			best += std::min(fault_ns + k * touch_ns, k * read_cost_of(r));
			r += k;
		}
		return best;
	}

	static std::size_t read_at(os::Handle, std::uint8_t *dst, std::size_t n, std::uint64_t at)
	{
		std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, dst);
		const std::int64_t pixel = static_cast<std::int64_t>(at) - 14 - first;
		if (pixel >= 0 && n == 3)
			was_read[static_cast<std::size_t>(pixel / step)] = true;
		return n;
	}
	static std::uint64_t clock()
	{
		for (; charged < delivered; ++charged)
			now += disk	     ? was_read[charged] ? disk_read_cost(charged) : disk_map_cost(charged)
			       : was_read[charged] ? read_cost_of(charged)
						   : map_cost_of(charged);
		return now;
	}
	static constexpr InputOps ops{
		[](const char *, int &, os::InputFacts &facts) -> os::Handle {
			facts.regular_size = bytes.size();
			return 3;
		},
		[](os::Handle) {},
		[](os::Handle, std::uint8_t *dst, std::size_t n) { return std::copy_n(bytes.begin(), n, dst), n; },
		read_at,
		[](os::Handle) -> std::optional<std::uint64_t> { return bytes.size(); },
		[](os::Handle, std::size_t size) -> std::optional<os::Map> { return os::Map{bytes.data(), size}; },
		clock,
		[]() -> std::optional<os::FaultCount> { return os::FaultCount{0, cold ? ++majors : majors}; },
		in_cache,
	};
};

// Cuts the last column of a 1400 x 2000 bitmap (rows 4200 bytes apart)
// through the costed file; which rows were read, not mapped. `spent` is
// what the rule cost, `best` the cheapest mix.
std::vector<bool> rows_read_by_the_rule(double *spent_over_best = nullptr)
{
	const BitmapLayout layout{.width = 1400, .height = -2000}; // top-down: run order is picture order
	CostedFile::bytes = make_bitmap(layout);
	CostedFile::was_read.assign(2000, false);
	CostedFile::mapped.assign(2000, false);
	CostedFile::cache.assign(2000, CostedFile::absent);
	CostedFile::delivered = CostedFile::charged = CostedFile::disk_reads = 0;
	CostedFile::now = 0;
	CostedFile::majors = 0;
	test::Capture out;
	std::optional<LoadedBitmap> bitmap = load_bitmap("in.bmp", out.out(), {}, CostedFile::ops);
	EXPECT_TRUE(bitmap);
	CostedFile::first = bitmap->pixel_offset + 3 * 1399;
	CostedFile::step = 4200;
	const PixelRun run{CostedFile::first, CostedFile::step, 2000};
	struct Check {
		const BitmapLayout &layout;
		bool right = true;
	} check{layout};
	EXPECT_TRUE(read_pixels(*bitmap, run,
		[](void *c, std::size_t index, const std::uint8_t *bgr, std::size_t n) {
			auto &k = *static_cast<Check *>(c);
			for (std::size_t i = 0; i < n; ++i, bgr += 3) {
				const test::Pixel p = k.layout.pixel(1399, static_cast<int>(index + i));
				k.right = k.right && bgr[0] == p.b && bgr[1] == p.g && bgr[2] == p.r;
			}
			CostedFile::delivered = index + n;
		},
		&check));
	EXPECT_TRUE(check.right) << "every pixel as the file holds it, whichever way it came";
	CostedFile::clock();
	if (spent_over_best) {
		const std::uint64_t spent = CostedFile::now;
		CostedFile::mapped.assign(2000, false);
		const std::uint64_t best = CostedFile::disk ? CostedFile::map_alone() : CostedFile::cheapest();
		*spent_over_best = static_cast<double>(spent) / static_cast<double>(best);
	}
	return CostedFile::was_read;
}

double share_read(const std::vector<bool> &read, std::size_t from, std::size_t to)
{
	return static_cast<double>(std::count(read.begin() + static_cast<std::ptrdiff_t>(from),
		       read.begin() + static_cast<std::ptrdiff_t>(to), true)) /
		static_cast<double>(to - from);
}

void model_faults(std::size_t (*rows)(std::size_t), std::uint64_t fault, std::uint64_t touch, std::uint64_t read)
{
	CostedFile::map_cost = nullptr;
	CostedFile::read_cost = nullptr;
	CostedFile::rows_per_fault = rows;
	CostedFile::fault_ns = fault, CostedFile::touch_ns = touch, CostedFile::read_ns = read;
}

TEST(ColumnReadRule, ComesNearTheCheapestMixInEveryCacheState)
{
	CostedFile::cold = false;
	struct Row {
		const char *state;
		std::size_t (*rows_per_fault)(std::size_t row);
		double read_share_at_least, read_share_at_most;
	};
	const Row rows[] = {
		// Large folios (written or read sequentially): the map.
		{"large folios", [](std::size_t) -> std::size_t { return 80; }, 0.0, 0.05},
		// Small ones (faulted in by a map): a fault every few rows; reads.
		{"small folios", [](std::size_t) -> std::size_t { return 3; }, 0.85, 1.0},
		// Read-ahead growing along a sequential read: small folios first,
		// then ever larger ones.
		{"read-ahead growing", [](std::size_t row) -> std::size_t { return 2 + row / 25; }, 0.0, 0.3},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.state);
		model_faults(row.rows_per_fault, 5000, 40, 500);
		double over = 0;
		const std::vector<bool> read = rows_read_by_the_rule(&over);
		EXPECT_LE(over, 1.3) << "the rule's cost over the cheapest mix";
		EXPECT_GE(share_read(read, 0, 2000), row.read_share_at_least);
		EXPECT_LE(share_read(read, 0, 2000), row.read_share_at_most);
	}
}

TEST(ColumnReadRule, FollowsAChangeAlongTheColumn)
{
	CostedFile::cold = false;
	CostedFile::rows_per_fault = nullptr;
	// The map turns dear halfway down (a stretch of small folios), and
	// cheap again further on.
	CostedFile::map_cost = [](std::size_t row) -> std::uint64_t { return row >= 700 && row < 1400 ? 900 : 100; };
	CostedFile::read_cost = [](std::size_t) -> std::uint64_t { return 300; };
	double over = 0;
	const std::vector<bool> read = rows_read_by_the_rule(&over);
	EXPECT_LT(share_read(read, 0, 700), 0.05);
	EXPECT_GT(share_read(read, 800, 1400), 0.9) << "switched to reads";
	EXPECT_LT(share_read(read, 1600, 2000), 0.1) << "and back to the map";
	EXPECT_LE(over, 1.3);
}

TEST(ColumnReadRule, ColdFileStaysWithTheMap)
{
	CostedFile::cold = true; // every look at the faults sees a major one more
	CostedFile::rows_per_fault = nullptr;
	CostedFile::map_cost = [](std::size_t) -> std::uint64_t { return 5000; };
	CostedFile::read_cost = [](std::size_t) -> std::uint64_t { return 100; };
	EXPECT_EQ(share_read(rows_read_by_the_rule(), 0, 2000), 0.0);
	CostedFile::cold = false;
}

// A cold file whose later windows the map's read-ahead brings in without a
// major fault, and whose rows, once in the cache, read for less than a map
// of small folios: the rule may read where the cache holds the rows, but
// never fetches one from the disk alone, and costs no more than the map.
TEST(ColumnReadRule, ColdFileNeverGoesToTheDiskARowAtATime)
{
	model_faults([](std::size_t) -> std::size_t { return 3; }, 5000, 40, 500);
	CostedFile::disk = true;
	CostedFile::window = 200;
	CostedFile::window_ns = 2'000'000;
	CostedFile::disk_read_ns = 100'000;
	for (const bool answers : {true, false}) {
		SCOPED_TRACE(answers ? "the cache says which rows it holds" : "the cache cannot say");
		CostedFile::cache_answers = answers;
		double over = 0;
		const std::vector<bool> read = rows_read_by_the_rule(&over);
		EXPECT_EQ(CostedFile::disk_reads, 0u);
		EXPECT_LE(over, 1.1) << "the rule's cost over the map's alone";
		if (!answers) {
			EXPECT_EQ(share_read(read, 0, 2000), 0.0);
		}
	}
	CostedFile::disk = false;
}

#ifdef __linux__
// What the rule asks of the cache, on a real file: pages just written are
// in it; a hole never read or written is not.
TEST(PagesInCache, TellWrittenPagesFromAHole)
{
	test::TempDir dir;
	const std::string path = dir.file("in.bmp");
	test::write_file(path, std::vector<std::uint8_t>(std::size_t{1} << 16, 7));
	std::filesystem::resize_file(path, std::size_t{1} << 20);
	int err = 0;
	const os::Handle h = os::open_input(path.c_str(), err);
	ASSERT_NE(h, os::kNoHandle);
	const std::optional<os::Map> map = os::map_file(h, std::size_t{1} << 20);
	ASSERT_TRUE(map);
	EXPECT_EQ(os::pages_in_cache(h, *map, 100, 60000), std::optional<bool>(true));
	EXPECT_EQ(os::pages_in_cache(h, *map, 60000, 600000), std::optional<bool>(false));
	os::unmap(*map);
	os::close_input(h);
}
#endif

#ifndef _WIN32
// Through a FIFO the size is unknown, so the body grows as bytes arrive.
std::string load_through_fifo(const std::vector<std::uint8_t> &file, bool &loaded)
{
	std::signal(SIGPIPE, SIG_IGN);
	test::TempDir dir;
	std::string fifo = dir.file("pipe.bmp");
	EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	std::thread writer([&] {
		try {
			test::write_file(fifo, file);
		} catch (...) {
			// The loader stopped reading early; that is what some cases test.
		}
	});
	test::Capture out;
	std::optional<LoadedBitmap> bitmap = load_bitmap(fifo.c_str(), out.out());
	writer.join();
	loaded = bitmap.has_value();
	if (bitmap) {
		EXPECT_TRUE(std::equal(bitmap->body.begin(), bitmap->body.end(), file.begin() + 14));
	}
	return out.text();
}

TEST(BitmapFile, ReadsPipesOfUnknownSize)
{
	const BitmapLayout big{.width = 700, .height = 600}; // over the first 1 MiB chunk: the buffer grows
	bool loaded = false;
	EXPECT_EQ(load_through_fifo(make_bitmap(big), loaded), file_block(big) + info_block(big));
	EXPECT_TRUE(loaded);

	const BitmapLayout lying{.bf_size = 0xFFFFFFFF};
	EXPECT_EQ(load_through_fifo(make_bitmap(lying), loaded), file_block(lying) + kReadError);
	EXPECT_FALSE(loaded);
}
#endif

} // namespace
} // namespace lumacut
