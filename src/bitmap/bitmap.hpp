// Windows bitmap input: the two header records, the header report and the
// loader that fills the bitmap body.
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

// Gives back a body's memory: a heap buffer, or a read-only map of the
// file, which shares the page cache's pages instead of copying them.
struct BodyRelease {
	std::size_t mapped_size = 0; // 0 for a heap buffer
	void operator()(std::uint8_t *bytes) const;
};
using BodyStorage = std::unique_ptr<std::uint8_t[], BodyRelease>;

// The body is the file from offset 14 up to bfSize. It either owns its
// bytes (storage) or views bytes the caller keeps alive.
struct LoadedBitmap {
	BodyStorage storage;
	std::span<const std::uint8_t> body;
	BITMAPINFOHEADER info;
	// bfOffBits - 14: where the pixel data starts in the body. Negative when
	// a broken header points into the file header.
	std::int64_t pixel_offset;
};

// The tool's console messages in Shift_JIS (code page 932), kept as bytes so
// no editor or compiler setting can re-encode them.
// "ファイル読み込みのエラー\n"
inline constexpr std::string_view kReadErrorMessage =
	"\x83\x74\x83\x40\x83\x43\x83\x8b\x93\xc7\x82\xdd\x8d\x9e\x82\xdd"
	"\x82\xcc\x83\x47\x83\x89\x81\x5b\n";
// " はBMPフォーマットではありません", after the path and with no line end.
inline constexpr std::string_view kNotBitmapSuffix =
	" \x82\xcd" "BMP" "\x83\x74\x83\x48\x81\x5b\x83\x7d\x83\x62\x83\x67"
	"\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
// "24bitカラー以外は扱えません\n"
inline constexpr std::string_view kNot24BitMessage =
	"24bit" "\x83\x4a\x83\x89\x81\x5b\x88\xc8\x8a\x4f\x82\xcd\x88\xb5\x82\xa6"
	"\x82\xdc\x82\xb9\x82\xf1\n";

// Little-endian reads; the caller has checked that the bytes are there.
std::uint16_t read_u16le(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint32_t read_u32le(std::span<const std::uint8_t> bytes, std::size_t at);
std::int32_t read_s32le(std::span<const std::uint8_t> bytes, std::size_t at);

// Pure parsing: nullopt when the span is too short for the record.
std::optional<BITMAPFILEHEADER> parse_file_header(std::span<const std::uint8_t> bytes);
std::optional<BITMAPINFOHEADER> parse_info_header(std::span<const std::uint8_t> body);

// Console output goes to a C stream: the tool prints a few lines, and
// iostreams would cost more to start up than the whole cut of a small file.
void print_text(std::FILE *out, std::string_view text);
void print_file_header(std::FILE *out, const BITMAPFILEHEADER &h);
void print_info_header(std::FILE *out, const BITMAPINFOHEADER &h);

// Both loaders print the header report and, on failure, the one message that
// explains it; nullopt means the run stops. load_bitmap maps a regular file
// (and closes it) or reads a pipe or device; load_bitmap_bytes takes a whole
// file already in memory and views it without copying, so `file` must
// outlive the result.
std::optional<LoadedBitmap> load_bitmap(const char *path, std::FILE *out);
std::optional<LoadedBitmap> load_bitmap_bytes(std::span<const std::uint8_t> file,
	std::string_view path, std::FILE *out);

// Runs work(context), which reads the body. A mapped body loses its pages
// when another program truncates the file; reading them then faults, the
// fault ends work early, and the result is false.
bool read_body_guarded(const LoadedBitmap &bitmap, void (*work)(void *), void *context);

} // namespace lumacut
