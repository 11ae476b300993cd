// Loading: the file header, then the body up to bfSize. A regular file's
// body is not read here: the information header is read into memory and the
// file stays open, so the cut can fetch only the bytes of its line; a file
// of at most 16 KiB is read whole at once instead. A pipe or device has no
// size to check bfSize against, so its body is read whole.
#include "bitmap/internal/format.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <cstring>

namespace lumacut {

// bfSize is 32 bits, so every declared body fits in memory's size type.
static_assert(SIZE_MAX >= UINT32_MAX);

const InputOps kSystemInput{
	os::open_input,
	os::close_input,
	os::read_input,
	os::read_at,
	os::regular_file_size,
	os::map_file,
};

void FreeBytes::operator()(std::uint8_t *bytes) const
{
	std::free(bytes);
}

InputFile::InputFile(InputFile &&other) noexcept : ops(other.ops), handle(other.handle)
{
	other.handle = os::kNoHandle;
}

InputFile &InputFile::operator=(InputFile &&other) noexcept
{
	if (this != &other) {
		if (handle != os::kNoHandle)
			ops->close(handle);
		ops = other.ops;
		handle = other.handle;
		other.handle = os::kNoHandle;
	}
	return *this;
}

InputFile::~InputFile()
{
	if (handle != os::kNoHandle)
		ops->close(handle);
}

namespace {
thread_local std::optional<std::uint16_t> refused_bits;
} // namespace

std::optional<std::uint16_t> refused_bit_count()
{
	return std::exchange(refused_bits, std::nullopt);
}

void release_input(LoadedBitmap &bitmap)
{
	bitmap.file = InputFile{};
}

namespace {

// The file header, from the bytes read so far (up to 14): the signature is
// checked and the file header block printed.
std::optional<BITMAPFILEHEADER> accept_file_header(std::span<const std::uint8_t> head,
	std::string_view path, Output &out, const MessageStyle &style)
{
	std::optional<BITMAPFILEHEADER> h = parse_file_header(head);
	if (!h) {
		print_message(out, kReadError, style);
		return std::nullopt;
	}
	if (h->bfType != kBitmapSignature) {
		out.write(path);
		print_message(out, kNotBitmap, style);
		return std::nullopt;
	}
	print_file_header(out, *h);
	return h;
}

// The body length bfSize declares. A bfSize of 14 or less declares no body
// (below 14 it would be negative), which is a read error like a short file.
std::optional<std::uint64_t> declared_body_size(const BITMAPFILEHEADER &h)
{
	if (h.bfSize <= kFileHeaderSize)
		return std::nullopt;
	return std::uint64_t{h.bfSize} - kFileHeaderSize;
}

// The information header, from the body's first bytes: its block is printed
// and only 24 bits per pixel pass.
std::optional<BITMAPINFOHEADER> accept_info_header(std::span<const std::uint8_t> start,
	Output &out, const MessageStyle &style)
{
	std::optional<BITMAPINFOHEADER> info = parse_info_header(start);
	if (!info) {
		print_message(out, kReadError, style);
		return std::nullopt;
	}
	print_info_header(out, *info);
	if (info->biBitCount != 24) {
		refused_bits = info->biBitCount;
		print_message(out, kNot24Bit, style);
		return std::nullopt;
	}
	return info;
}

std::int64_t pixel_offset_of(const BITMAPFILEHEADER &h)
{
	return std::int64_t{h.bfOffBits} - std::int64_t{kFileHeaderSize};
}

// A body from an input of unknown size: the buffer doubles only as bytes
// actually arrive, so a header that lies about bfSize costs no more memory
// than the input really holds. Null when the input ends early or memory
// runs out; both are read errors.
HeapBytes read_stream_body(const InputOps &ops, os::Handle h, std::size_t want)
{
	constexpr std::size_t kFirstChunk = std::size_t{1} << 20;
	std::size_t capacity = std::min(want, kFirstChunk), have = 0;
	HeapBytes body(static_cast<std::uint8_t *>(std::malloc(capacity)));
	while (body) {
		have += ops.read(h, body.get() + have, capacity - have);
		if (have < capacity)
			return nullptr;
		if (capacity == want)
			return body;
		capacity = want - capacity > capacity ? 2 * capacity : want;
		auto *grown = static_cast<std::uint8_t *>(std::realloc(body.get(), capacity));
		if (!grown)
			return nullptr;
		body.release();
		body.reset(grown);
	}
	return nullptr;
}

// The body of a regular file that is `size` bytes long: only the information
// header is read now. Every comparison adds to the header size rather than
// subtracting from the file size, which another program may have shrunk
// below 14 bytes since the header was read.
std::optional<LoadedBitmap> load_regular(InputFile file, std::uint64_t size,
	const BITMAPFILEHEADER &h, std::uint64_t want, Output &out, const MessageStyle &style)
{
	std::uint8_t start[kInfoHeaderSize];
	const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(want, kInfoHeaderSize));
	if (kFileHeaderSize + want > size ||
		file.ops->read_at(file.handle, start, ask, kFileHeaderSize) != ask) {
		print_message(out, kReadError, style);
		return std::nullopt;
	}
	std::optional<BITMAPINFOHEADER> info = accept_info_header({start, ask}, out, style);
	if (!info)
		return std::nullopt;
	return LoadedBitmap{*info, pixel_offset_of(h), want, {}, nullptr, std::move(file)};
}

} // namespace

namespace {

// A regular file this small is read whole in one read, and cut from
// memory: fewer calls than its headers and its line one by one, for no more
// bytes than a few rows of a bigger file.
constexpr std::uint64_t kReadWhole = 16 * 1024;

std::optional<LoadedBitmap> load_whole(InputFile file, HeapBytes bytes, std::uint64_t size, std::string_view path,
	Output &out, const MessageStyle &style)
{
	const std::size_t got = file.ops->read_at(file.handle, bytes.get(), static_cast<std::size_t>(size), 0);
	file = InputFile{};
	std::optional<LoadedBitmap> bitmap = load_bitmap_bytes({bytes.get(), got}, path, out, style);
	if (bitmap)
		bitmap->owned = std::move(bytes);
	return bitmap;
}

std::optional<LoadedBitmap> load_opened(InputFile file, std::optional<std::uint64_t> size, const char *path,
	Output &out, const MessageStyle &style, const InputOps &ops)
{
	// Without memory for it, the file is read as a bigger one is.
	if (size && *size <= kReadWhole)
		if (HeapBytes bytes{static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(*size)))})
			return load_whole(std::move(file), std::move(bytes), *size, path, out, style);
	std::uint8_t head[kFileHeaderSize];
	std::size_t got = ops.read(file.handle, head, sizeof head);
	std::optional<BITMAPFILEHEADER> h = accept_file_header({head, got}, path, out, style);
	if (!h)
		return std::nullopt;
	std::optional<std::uint64_t> want = declared_body_size(*h);
	if (!want) {
		print_message(out, kReadError, style);
		return std::nullopt;
	}
	if (size)
		return load_regular(std::move(file), *size, *h, *want, out, style);

	HeapBytes body = read_stream_body(ops, file.handle, static_cast<std::size_t>(*want));
	file = InputFile{};
	if (!body) {
		print_message(out, kReadError, style);
		return std::nullopt;
	}
	std::span<const std::uint8_t> bytes(body.get(), static_cast<std::size_t>(*want));
	std::optional<BITMAPINFOHEADER> info = accept_info_header(bytes, out, style);
	if (!info)
		return std::nullopt;
	return LoadedBitmap{*info, pixel_offset_of(*h), *want, bytes, std::move(body), InputFile{}};
}

} // namespace

std::optional<LoadedBitmap> load_bitmap(const char *path, Output &out, const MessageStyle &style,
	const InputOps &ops)
{
	int err = 0;
	os::InputFacts facts;
	InputFile file(&ops, ops.open(path, err, facts));
	if (file.handle == os::kNoHandle) {
		print_message(out, kReadError, style);
		return std::nullopt;
	}
	std::optional<LoadedBitmap> bitmap = load_opened(std::move(file), facts.regular_size, path, out, style, ops);
	if (bitmap)
		bitmap->identity = facts.identity;
	return bitmap;
}

std::optional<LoadedBitmap> load_bitmap_bytes(std::span<const std::uint8_t> file,
	std::string_view path, Output &out, const MessageStyle &style)
{
	std::optional<BITMAPFILEHEADER> h =
		accept_file_header(file.first(std::min(file.size(), kFileHeaderSize)), path, out, style);
	if (!h)
		return std::nullopt;
	std::optional<std::uint64_t> want = declared_body_size(*h);
	if (!want || kFileHeaderSize + *want > file.size()) {
		print_message(out, kReadError, style);
		return std::nullopt;
	}
	std::span<const std::uint8_t> body = file.subspan(kFileHeaderSize, static_cast<std::size_t>(*want));
	std::optional<BITMAPINFOHEADER> info = accept_info_header(body, out, style);
	if (!info)
		return std::nullopt;
	return LoadedBitmap{*info, pixel_offset_of(*h), *want, body, nullptr, InputFile{}};
}

} // namespace lumacut
