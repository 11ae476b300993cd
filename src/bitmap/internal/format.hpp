// The byte-level readers and header parsers behind the loader; the loader's
// callers never need them, the tests do. Internal to the bitmap module.
#pragma once

#include "bitmap/bitmap.hpp"

namespace lumacut {

// Little-endian reads; the caller has checked that the bytes are there.
std::uint16_t read_u16le(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint32_t read_u32le(std::span<const std::uint8_t> bytes, std::size_t at);
std::int32_t read_s32le(std::span<const std::uint8_t> bytes, std::size_t at);

// Pure parsing: nullopt when the span is too short for the record.
std::optional<BITMAPFILEHEADER> parse_file_header(std::span<const std::uint8_t> bytes);
std::optional<BITMAPINFOHEADER> parse_info_header(std::span<const std::uint8_t> body);

} // namespace lumacut
