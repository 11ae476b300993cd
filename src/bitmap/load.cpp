// Loading: the two reads the format needs (file header, then the body up to
// bfSize), from a file or from bytes already in memory.
#include "bitmap.hpp"
#include "map.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace lumacut {

// bfSize is 32 bits, so every declared body fits in memory's size type.
static_assert(SIZE_MAX >= UINT32_MAX);

namespace {

// Steps 2 to 4: the file header bytes read so far (up to 14).
std::optional<BITMAPFILEHEADER> accept_file_header(std::span<const std::uint8_t> head,
	std::string_view path, std::FILE *out)
{
	std::optional<BITMAPFILEHEADER> h = parse_file_header(head);
	if (!h) {
		print_text(out, kReadErrorMessage);
		return std::nullopt;
	}
	if (h->bfType != kBitmapSignature) {
		print_text(out, path);
		print_text(out, kNotBitmapSuffix);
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

// Steps 7 to 9, once the whole body is in hand.
std::optional<LoadedBitmap> accept_body(BodyStorage storage,
	std::span<const std::uint8_t> body, const BITMAPFILEHEADER &fh, std::FILE *out)
{
	std::optional<BITMAPINFOHEADER> info = parse_info_header(body);
	if (!info) {
		print_text(out, kReadErrorMessage);
		return std::nullopt;
	}
	print_info_header(out, *info);
	if (info->biBitCount != 24) {
		print_text(out, kNot24BitMessage);
		return std::nullopt;
	}
	return LoadedBitmap{
		.storage = std::move(storage),
		.body = body,
		.info = *info,
		.pixel_offset = std::int64_t{fh.bfOffBits} - std::int64_t{kFileHeaderSize},
	};
}

// ---- the file edge ----

struct Body {
	BodyStorage bytes;
	std::size_t size;
	std::size_t skip = 0; // bytes of the storage before the body
	std::span<const std::uint8_t> span() const { return {bytes.get() + skip, size}; }
};

// Not zero-filled: every byte is overwritten by the read.
BodyStorage allocate(std::size_t n)
{
	return BodyStorage(new (std::nothrow) std::uint8_t[n]);
}

// Reads until n bytes have arrived, the input ends or fails; returns the count.
std::size_t read_fully(int fd, std::uint8_t *dst, std::size_t n)
{
	// One request per call is capped so that it fits every platform's count type.
	constexpr std::size_t kMaxRequest = std::size_t{1} << 30;
	std::size_t have = 0;
	while (have < n) {
		std::size_t ask = std::min(n - have, kMaxRequest);
#ifdef _WIN32
		int got = ::_read(fd, dst + have, static_cast<unsigned>(ask));
#else
		ssize_t got = ::read(fd, dst + have, ask);
		if (got < 0 && errno == EINTR)
			continue;
#endif
		if (got <= 0)
			break;
		have += static_cast<std::size_t>(got);
	}
	return have;
}

// The size of a regular file. Pipes, FIFOs and devices have none, and neither
// do files that report 0 bytes but still have content (procfs).
std::optional<std::uint64_t> regular_file_size(int fd)
{
#ifdef _WIN32
	struct _stat64 st;
	if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
		return std::nullopt;
#else
	struct stat st;
	if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return std::nullopt;
#endif
	if (st.st_size <= 0)
		return std::nullopt;
	return static_cast<std::uint64_t>(st.st_size);
}

// A body of known size that the file is known to hold: a map of the file
// where the system allows one, else one read.
std::optional<Body> read_known_body(int fd, std::size_t want)
{
	if (BodyStorage mapped = map_file(fd, kFileHeaderSize + want))
		return Body{std::move(mapped), want, kFileHeaderSize};
	Body body{allocate(want), want};
	if (!body.bytes || read_fully(fd, body.bytes.get(), want) != want)
		return std::nullopt;
	return body;
}

// A body from an input of unknown size: the buffer doubles only as bytes
// actually arrive, so a header that lies about bfSize costs no more memory
// than the input really holds.
std::optional<Body> read_stream_body(int fd, std::size_t want)
{
	constexpr std::size_t kFirstChunk = std::size_t{1} << 20;
	std::size_t capacity = std::min(want, kFirstChunk);
	Body body{allocate(capacity), 0};
	while (body.bytes) {
		body.size += read_fully(fd, body.bytes.get() + body.size, capacity - body.size);
		if (body.size < capacity)
			return std::nullopt;
		if (capacity == want)
			return body;
		capacity = want - capacity > capacity ? 2 * capacity : want;
		BodyStorage grown = allocate(capacity);
		if (grown)
			std::memcpy(grown.get(), body.bytes.get(), body.size);
		body.bytes = std::move(grown);
	}
	return std::nullopt;
}

struct RawBitmap {
	BITMAPFILEHEADER header;
	Body body;
};

// Steps 2 to 5 on an open file.
std::optional<RawBitmap> read_input(int fd, const char *path, std::FILE *out)
{
	std::uint8_t head[kFileHeaderSize];
	std::size_t got = read_fully(fd, head, sizeof head);
	std::optional<BITMAPFILEHEADER> h = accept_file_header({head, got}, path, out);
	if (!h)
		return std::nullopt;

	std::optional<std::uint64_t> want = declared_body_size(*h);
	std::optional<std::uint64_t> file_size = regular_file_size(fd);
	std::optional<Body> body;
	if (want) {
		if (!file_size)
			body = read_stream_body(fd, static_cast<std::size_t>(*want));
		else if (*want <= *file_size - kFileHeaderSize)
			body = read_known_body(fd, static_cast<std::size_t>(*want));
	}
	if (!body) {
		print_text(out, kReadErrorMessage);
		return std::nullopt;
	}
	return RawBitmap{*h, std::move(*body)};
}

int open_input(const char *path)
{
#ifdef _WIN32
	return ::_open(path, _O_RDONLY | _O_BINARY);
#else
	return ::open(path, O_RDONLY | O_BINARY | O_CLOEXEC);
#endif
}

void close_input(int fd)
{
#ifdef _WIN32
	::_close(fd);
#else
	::close(fd);
#endif
}

} // namespace

std::optional<LoadedBitmap> load_bitmap(const char *path, std::FILE *out)
{
	int fd = open_input(path);
	if (fd < 0) {
		print_text(out, kReadErrorMessage);
		return std::nullopt;
	}
	std::optional<RawBitmap> raw = read_input(fd, path, out);
	close_input(fd);
	if (!raw)
		return std::nullopt;
	std::span<const std::uint8_t> body = raw->body.span();
	return accept_body(std::move(raw->body.bytes), body, raw->header, out);
}

std::optional<LoadedBitmap> load_bitmap_bytes(std::span<const std::uint8_t> file,
	std::string_view path, std::FILE *out)
{
	std::optional<BITMAPFILEHEADER> h =
		accept_file_header(file.first(std::min(file.size(), kFileHeaderSize)), path, out);
	if (!h)
		return std::nullopt;
	std::optional<std::uint64_t> want = declared_body_size(*h);
	if (!want || *want > file.size() - kFileHeaderSize) {
		print_text(out, kReadErrorMessage);
		return std::nullopt;
	}
	return accept_body(nullptr, file.subspan(kFileHeaderSize, static_cast<std::size_t>(*want)),
		*h, out);
}

} // namespace lumacut
