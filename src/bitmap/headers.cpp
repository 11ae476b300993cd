// Header records: byte-wise little-endian parsing and the console report.
#include "bitmap/internal/format.hpp"

#include <cstdio>

namespace lumacut {

std::uint16_t read_u16le(std::span<const std::uint8_t> bytes, std::size_t at)
{
	return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t read_u32le(std::span<const std::uint8_t> bytes, std::size_t at)
{
	return static_cast<std::uint32_t>(bytes[at]) |
		static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
		static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
		static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::int32_t read_s32le(std::span<const std::uint8_t> bytes, std::size_t at)
{
	// Two's complement conversion, well defined since C++20.
	return static_cast<std::int32_t>(read_u32le(bytes, at));
}

std::optional<BITMAPFILEHEADER> parse_file_header(std::span<const std::uint8_t> bytes)
{
	if (bytes.size() < kFileHeaderSize)
		return std::nullopt;
	return BITMAPFILEHEADER{
		.bfType = read_u16le(bytes, 0),
		.bfSize = read_u32le(bytes, 2),
		.bfReserved1 = read_u16le(bytes, 6),
		.bfReserved2 = read_u16le(bytes, 8),
		.bfOffBits = read_u32le(bytes, 10),
	};
}

std::optional<BITMAPINFOHEADER> parse_info_header(std::span<const std::uint8_t> body)
{
	if (body.size() < kInfoHeaderSize)
		return std::nullopt;
	return BITMAPINFOHEADER{
		.biSize = read_u32le(body, 0),
		.biWidth = read_s32le(body, 4),
		.biHeight = read_s32le(body, 8),
		.biPlanes = read_u16le(body, 12),
		.biBitCount = read_u16le(body, 14),
		.biCompression = read_u32le(body, 16),
		.biSizeImage = read_u32le(body, 20),
		.biXPelsPerMeter = read_s32le(body, 24),
		.biYPelsPerMeter = read_s32le(body, 28),
		.biClrUsed = read_u32le(body, 32),
		.biClrImportant = read_u32le(body, 36),
	};
}

namespace {

// One report line: a printf pattern with a single %d. Every 4-byte field is
// shown as a signed 32-bit value (all bits set reads -1), every 2-byte field
// as its unsigned value.
struct ReportLine {
	const char *format;
	std::int32_t value;
};

void print_lines(Output &out, std::span<const ReportLine> lines)
{
	for (const ReportLine &line : lines)
		out.print(line.format, line.value);
}

std::int32_t as_signed(std::uint32_t v)
{
	return static_cast<std::int32_t>(v);
}

} // namespace

void print_message(Output &out, const MessageText &message, const MessageStyle &style)
{
	switch (style.charset) {
	case MessageStyle::utf8:
		out.write(message.utf8);
		return;
	case MessageStyle::utf16:
		if (style.write_wide) {
			out.flush();
			style.write_wide(message.utf16);
			return;
		}
		break;
	case MessageStyle::shift_jis:
		break;
	}
	out.write(message.shift_jis);
}

void print_file_header(Output &out, const BITMAPFILEHEADER &h)
{
	out.write("------ BITMAPFILEHEADER ------\n");
	out.print("WORD  \t bfType      \t\t %04X ('%c%c') \n", static_cast<unsigned>(h.bfType),
		h.bfType & 0xFF, h.bfType >> 8);
	const ReportLine lines[] = {
		{"DWORD \t bfSize      \t\t %d(byte) \n", as_signed(h.bfSize)},
		{"WORD  \t bfReserved1 \t\t %d \n", h.bfReserved1},
		{"WORD  \t bfReserved2 \t\t %d \n", h.bfReserved2},
		{"DWORD \t bfOffBits   \t\t %d \n", as_signed(h.bfOffBits)},
	};
	print_lines(out, lines);
}

void print_info_header(Output &out, const BITMAPINFOHEADER &h)
{
	out.write("------ BITMAPINFOHEADER ------\n");
	const ReportLine lines[] = {
		{"DWORD \t biSize          \t %d \n", as_signed(h.biSize)},
		{"LONG  \t biWidth         \t %d \n", h.biWidth},
		{"LONG  \t biHeight        \t %d \n", h.biHeight},
		{"WORD  \t biPlanes        \t %d \n", h.biPlanes},
		{"WORD  \t biBitCount      \t %d \n", h.biBitCount},
		{"DWORD \t biCompression   \t %d \n", as_signed(h.biCompression)},
		{"DWORD \t biSizeImage     \t %d \n", as_signed(h.biSizeImage)},
		{"LONG  \t biXPelsPerMeter \t %d \n", h.biXPelsPerMeter},
		{"LONG  \t biYPelsPerMeter \t %d \n", h.biYPelsPerMeter},
		{"DWORD \t biClrUsed       \t %d \n", as_signed(h.biClrUsed)},
		{"DWORD \t biClrImportant  \t %d \n", as_signed(h.biClrImportant)},
	};
	print_lines(out, lines);
}

} // namespace lumacut
