// Windows bitmap input: the two header records, the loader and the header
// report, and the edge that fetches a line's pixels for the cut.
//
// BITMAPFILEHEADER, 14 bytes at file offset 0, little-endian, no gaps:
//
//   offset width           field        use
//   0      2  unsigned     bfType       0x4D42, the bytes 'B' 'M'
//   2      4  unsigned     bfSize       declared file size; body = bfSize - 14
//   6      2  unsigned     bfReserved1  reported only
//   8      2  unsigned     bfReserved2  reported only
//   10     4  unsigned     bfOffBits    file offset of the pixel data
//
// BITMAPINFOHEADER, the first 40 bytes of the body (file offset 14). Later
// header versions (108, 124 bytes) only append fields, so the first 40 bytes
// read the same; the pixel data is found through bfOffBits alone.
//
//   offset width           field            use
//   0      4  unsigned     biSize           reported only
//   4      4  signed       biWidth          pixels per row
//   8      4  signed       biHeight         rows; negative means top-down
//   12     2  unsigned     biPlanes         reported only
//   14     2  unsigned     biBitCount       must be 24
//   16     4  unsigned     biCompression    reported only
//   20     4  unsigned     biSizeImage      reported only
//   24     4  signed       biXPelsPerMeter  reported only
//   28     4  signed       biYPelsPerMeter  reported only
//   32     4  unsigned     biClrUsed        reported only
//   36     4  unsigned     biClrImportant   reported only
#pragma once

#include "bitmap/messages.hpp"
#include "os/clock.hpp"
#include "os/identity.hpp"
#include "os/input.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace lumacut {

inline constexpr std::size_t kFileHeaderSize = 14;
inline constexpr std::size_t kInfoHeaderSize = 40;
inline constexpr std::uint16_t kBitmapSignature = 0x4D42;

struct BITMAPFILEHEADER {
	std::uint16_t bfType;
	std::uint32_t bfSize;
	std::uint16_t bfReserved1;
	std::uint16_t bfReserved2;
	std::uint32_t bfOffBits;
};

struct BITMAPINFOHEADER {
	std::uint32_t biSize;
	std::int32_t biWidth;
	std::int32_t biHeight;
	std::uint16_t biPlanes;
	std::uint16_t biBitCount;
	std::uint32_t biCompression;
	std::uint32_t biSizeImage;
	std::int32_t biXPelsPerMeter;
	std::int32_t biYPelsPerMeter;
	std::uint32_t biClrUsed;
	std::uint32_t biClrImportant;
};

struct FreeBytes {
	void operator()(std::uint8_t *bytes) const;
};
using HeapBytes = std::unique_ptr<std::uint8_t[], FreeBytes>;

// A read buffer kept warm from one cut to the next by a thread that cuts
// many files: windows of up to 512 KiB with no page to fault in after the
// first cut, so even a column of close rows is copied rather than mapped.
struct ReadBuffer {
	HeapBytes bytes;
	std::size_t size = 0;
};

// What the loader reads a regular file with; a test may stand in its own.
struct InputOps {
	// Opens the file and tells what its own look at it found: the file's
	// identity, and its size where regular_file_size would give one.
	os::Handle (*open)(const char *path, int &err, os::InputFacts &facts);
	void (*close)(os::Handle h);
	std::size_t (*read)(os::Handle h, std::uint8_t *dst, std::size_t n);
	std::size_t (*read_at)(os::Handle h, std::uint8_t *dst, std::size_t n, std::uint64_t offset);
	std::optional<std::uint64_t> (*regular_file_size)(os::Handle h);
	std::optional<os::Map> (*map_file)(os::Handle h, std::size_t size);
	// What the column's read rule measures: the time, the thread's page
	// faults (whose major count tells a file the disk must deliver), and
	// whether the page cache holds the pages of the rows it would read.
	std::uint64_t (*clock_ns)() = os::monotonic_ns;
	std::optional<os::FaultCount> (*faults)() = os::thread_faults;
	std::optional<bool> (*in_cache)(os::Handle h, const os::Map &map, std::uint64_t offset,
		std::size_t length) = os::pages_in_cache;
	ReadBuffer *buffer = nullptr;
};
extern const InputOps kSystemInput;

// A regular input file, open while its line is read and closed by
// release_input (or when the bitmap goes).
struct InputFile {
	const InputOps *ops = nullptr;
	os::Handle handle = os::kNoHandle;
	InputFile() = default;
	InputFile(const InputOps *o, os::Handle h) : ops(o), handle(h) {}
	InputFile(InputFile &&other) noexcept;
	InputFile &operator=(InputFile &&other) noexcept;
	~InputFile();
};

// The body is the file from offset 14 up to bfSize. A pipe's body, a small
// regular file's, or a file already in memory, is held as bytes; a bigger
// regular file stays where it is and the cut fetches just the bytes of its
// line (read_pixels).
struct LoadedBitmap {
	BITMAPINFOHEADER info;
	// bfOffBits - 14: where the pixel data starts in the body. Negative when
	// a broken header points into the file header (never below -14).
	std::int64_t pixel_offset;
	std::uint64_t body_size;
	std::span<const std::uint8_t> body; // the bytes, when they are in memory
	HeapBytes owned;                    // the buffer behind body, when it is the loader's
	InputFile file;                     // the open file, when the bytes are not in memory
	// The file read, which the profile must not overwrite; none for bytes
	// already in memory.
	std::optional<os::FileId> identity = std::nullopt;
};

// Console output goes through an Output over a C stream: the tool prints a
// few lines, and iostreams would cost more to start up than the whole cut of
// a small file.
void print_file_header(Output &out, const BITMAPFILEHEADER &h);
void print_info_header(Output &out, const BITMAPINFOHEADER &h);

// Both loaders print the header report and, on failure, the one message that
// explains it; nullopt means the run stops. load_bitmap reads the headers of
// a regular file and keeps it open for the cut, or reads a small file, a
// pipe or a device whole; load_bitmap_bytes views a whole file already in memory without
// copying, so `file` must outlive the result.
std::optional<LoadedBitmap> load_bitmap(const char *path, Output &out,
	const MessageStyle &style = {}, const InputOps &ops = kSystemInput);
std::optional<LoadedBitmap> load_bitmap_bytes(std::span<const std::uint8_t> file,
	std::string_view path, Output &out, const MessageStyle &style = {});

// The biBitCount of the bitmap this thread's loader last refused for not
// being 24-bit, where it has refused one since this was last asked; asking
// clears it. lumacut says it in English on a terminal, beside the report's
// message.
std::optional<std::uint16_t> refused_bit_count();

// Closes the input file once the line has been read.
void release_input(LoadedBitmap &bitmap);

// `count` pixels of 3 bytes, the first at body offset `first`, each next one
// `step` bytes further on (step >= 3). The caller has checked that they lie
// in the body.
struct PixelRun {
	std::int64_t first;
	std::int64_t step;
	std::size_t count;
};

// Receives the pixels in order, a batch at a time: `count` packed B G R
// triples, the first being pixel number `index` of the run. It may run
// under a fault guard, so it must keep no object with a destructor alive.
using PixelSink = void (*)(void *context, std::size_t index, const std::uint8_t *bgr, std::size_t count);

// Hands every pixel of the run to sink. false when the file no longer holds
// them (another program shortened it) or cannot be read.
bool read_pixels(const LoadedBitmap &bitmap, const PixelRun &run, PixelSink sink, void *context);

} // namespace lumacut
