// Header records: byte-wise little-endian parsing and the console report.
#include "bitmap/internal/format.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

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

// A header block, built in memory and written at once: a job prints one for
// every bitmap it reads, and a pattern parsed per field costs more than the
// field. Every 4-byte field is shown as a signed 32-bit value (all bits set
// reads -1), every 2-byte field as its unsigned value.
class Report {
public:
	void text(std::string_view s)
	{
		std::memcpy(bytes_ + size_, s.data(), s.size());
		size_ += s.size();
	}

	// One line: its label, the value in decimal, and what follows it.
	void line(std::string_view label, std::int32_t value, std::string_view tail = " \n")
	{
		text(label);
		size_ = static_cast<std::size_t>(std::to_chars(bytes_ + size_, bytes_ + kRoom, value).ptr - bytes_);
		text(tail);
	}

	void hex4(unsigned value)
	{
		static constexpr char kDigits[] = "0123456789ABCDEF";
		for (int shift = 12; shift >= 0; shift -= 4)
			bytes_[size_++] = kDigits[(value >> shift) & 0xF];
	}

	void byte(unsigned value) { bytes_[size_++] = static_cast<char>(value); }

	void print(Output &out) const { out.write({bytes_, size_}); }

private:
	// Both blocks' labels and values with room to spare.
	static constexpr std::size_t kRoom = 1024;
	char bytes_[kRoom];
	std::size_t size_ = 0;
};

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
	Report r;
	r.text("------ BITMAPFILEHEADER ------\n"
	       "WORD  \t bfType      \t\t ");
	r.hex4(h.bfType);
	r.text(" ('");
	r.byte(h.bfType & 0xFFu);
	r.byte(static_cast<unsigned>(h.bfType >> 8));
	r.text("') \n");
	r.line("DWORD \t bfSize      \t\t ", as_signed(h.bfSize), "(byte) \n");
	r.line("WORD  \t bfReserved1 \t\t ", h.bfReserved1);
	r.line("WORD  \t bfReserved2 \t\t ", h.bfReserved2);
	r.line("DWORD \t bfOffBits   \t\t ", as_signed(h.bfOffBits));
	r.print(out);
}

void print_info_header(Output &out, const BITMAPINFOHEADER &h)
{
	Report r;
	r.text("------ BITMAPINFOHEADER ------\n");
	r.line("DWORD \t biSize          \t ", as_signed(h.biSize));
	r.line("LONG  \t biWidth         \t ", h.biWidth);
	r.line("LONG  \t biHeight        \t ", h.biHeight);
	r.line("WORD  \t biPlanes        \t ", h.biPlanes);
	r.line("WORD  \t biBitCount      \t ", h.biBitCount);
	r.line("DWORD \t biCompression   \t ", as_signed(h.biCompression));
	r.line("DWORD \t biSizeImage     \t ", as_signed(h.biSizeImage));
	r.line("LONG  \t biXPelsPerMeter \t ", h.biXPelsPerMeter);
	r.line("LONG  \t biYPelsPerMeter \t ", h.biYPelsPerMeter);
	r.line("DWORD \t biClrUsed       \t ", as_signed(h.biClrUsed));
	r.line("DWORD \t biClrImportant  \t ", as_signed(h.biClrImportant));
	r.print(out);
}

} // namespace lumacut
