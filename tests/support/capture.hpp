// A C stream whose bytes a test reads back: what a function printed.
#pragma once

#include <cstdio>
#include <string>

namespace lumacut::test {

class Capture {
public:
	Capture();
	~Capture();
	Capture(const Capture &) = delete;
	Capture &operator=(const Capture &) = delete;

	std::FILE *file() const { return file_; }
	// Everything printed so far.
	std::string text();

private:
	std::FILE *file_;
	char *buffer_ = nullptr; // open_memstream's, where there is one
	std::size_t size_ = 0;
};

} // namespace lumacut::test
