// Console text into a C stream or a buffer; the first failure is kept, never
// thrown.
#include "console/output.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace lumacut {

// Sends text straight to a C stream or, when there is none, into a heap buffer that grows on
// demand. Both write paths share one growth step and one error slot, which keeps the first failure
// until a reset. Flushing reports whether that slot is still empty.
Output::~Output()
{
	std::free(data_);
}

void Output::fail(int err)
{
	if (error_ != 0)
		return;
	error_ = err != 0 ? err : EIO;
	if (on_error_)
		on_error_(error_);
}

// Room for `more` bytes after the text; doubling keeps a long job's output
// to a few copies.
bool Output::reserve(std::size_t more)
{
	if (capacity_ - size_ >= more)
		return true;
	// Capping the total at half of SIZE_MAX keeps the doubling below from wrapping.
	if (error_ != 0 || more > SIZE_MAX / 2 - size_)
		return fail(ENOMEM), false;
	std::size_t capacity = capacity_ ? 2 * capacity_ : 1024;
	while (capacity - size_ < more)
		capacity *= 2;
	char *grown = static_cast<char *>(std::realloc(data_, capacity));
	if (!grown)
		return fail(ENOMEM), false;
	data_ = grown;
	capacity_ = capacity;
	return true;
}

void Output::write(std::string_view bytes)
{
	if (stream_) {
		// Cleared so no stale errno is reported; if it stays 0, fail() records EIO.
		errno = 0;
		if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size())
			fail(errno);
		return;
	}
	if (bytes.empty() || !reserve(bytes.size()))
		return;
	std::memcpy(data_ + size_, bytes.data(), bytes.size());
	size_ += bytes.size();
}

void Output::print(const char *format, ...)
{
	std::va_list args;
	va_start(args, format);
	if (stream_) {
		errno = 0;
		if (std::vfprintf(stream_, format, args) < 0)
			fail(errno);
		va_end(args);
		return;
	}
	std::va_list again;
	va_copy(again, args);
	const std::size_t room = capacity_ - size_;
	const int n = std::vsnprintf(room ? data_ + size_ : nullptr, room, format, args);
	// The terminator needs a byte too: 24 characters into 24 free bytes were cut short, so grow
	// and format again.
	if (n >= 0 && static_cast<std::size_t>(n) >= room && reserve(static_cast<std::size_t>(n) + 1))
		std::vsnprintf(data_ + size_, capacity_ - size_, format, again);
	// If growing failed, size_ stays put and the cut text is dropped.
	if (n < 0)
		fail(EINVAL);
	else if (capacity_ - size_ > static_cast<std::size_t>(n))
		size_ += static_cast<std::size_t>(n);
	va_end(again);
	va_end(args);
}

bool Output::flush()
{
	if (stream_) {
		errno = 0;
		if (std::fflush(stream_) != 0 || std::ferror(stream_))
			fail(errno);
	}
	return error_ == 0;
}

// Keeps the buffer for reuse, unlike release().
void Output::clear()
{
	size_ = 0;
	error_ = 0;
}

void Output::release()
{
	std::free(data_);
	data_ = nullptr;
	size_ = capacity_ = 0;
	error_ = 0;
}

} // namespace lumacut
