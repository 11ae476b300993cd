// Where console text goes: standard output's C stream for lumacut, or a
// buffer in memory for each job of lumacut-batch, which is printed later in
// job order. Every function that prints takes one.
//
// Nothing here throws or exits. A buffer that cannot grow, or a stream whose
// write fails, keeps the error number of that first failure: a final flush
// of a C stream that has already failed reports none.
#pragma once

#include "os/printf.hpp"

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace lumacut {

class Output {
public:
	// Text in memory.
	Output() = default;
	// Text through a C stream, which does its own buffering (and on Windows
	// its own CR LF line ends). on_error, when given, hears of the first
	// write that fails, with its error number.
	explicit Output(std::FILE *stream, void (*on_error)(int err) = nullptr)
		: stream_(stream), on_error_(on_error)
	{
	}
	~Output();
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;

	void write(std::string_view bytes);
	void print(const char *format, ...) LUMACUT_PRINTF(2, 3);
	// Hands what a stream buffers to the system. false once any write has
	// failed.
	bool flush();

	// The error number of the first failed write; 0 while none has failed.
	int error() const { return error_; }
	// What a memory output holds.
	std::string_view text() const { return {data_, size_}; }
	// Empties a memory output and forgets its error, keeping its buffer.
	void clear();
	// Empties it and gives its buffer back.
	void release();

private:
	void fail(int err);
	bool reserve(std::size_t more);

	std::FILE *stream_ = nullptr;
	void (*on_error_)(int) = nullptr;
	char *data_ = nullptr;
	std::size_t size_ = 0, capacity_ = 0;
	int error_ = 0;
};

} // namespace lumacut
