/*
 * Collects what is written to a stdio stream and hands it back as a string, through a temporary
 * file on Windows and a memory stream elsewhere.
 */
#include "capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace lumacut::test {

#ifdef _WIN32
// No memory streams: a temporary file that goes when it is closed ("D").
Capture::Capture()
{
	std::random_device seed;
	std::string name = (std::filesystem::temp_directory_path() /
		("lumacut-capture-" + std::to_string(seed()))).string();
	// Binary mode keeps line ends as written, so the length from ftell matches the bytes read
	// back.
	file_ = std::fopen(name.c_str(), "w+bD");
	if (!file_)
		throw std::runtime_error("cannot open a capture file");
}

Capture::~Capture()
{
	std::fclose(file_);
}

std::string Capture::text()
{
	std::fflush(file_);
	long end = std::ftell(file_);
	std::string text(static_cast<std::size_t>(end), '\0');
	std::rewind(file_);
	std::size_t got = std::fread(text.data(), 1, text.size(), file_);
	text.resize(got);
	// Back to the end, so that later output is appended.
	std::fseek(file_, 0, SEEK_END);
	return text;
}
#else
Capture::Capture() : file_(::open_memstream(&buffer_, &size_))
{
	if (!file_)
		throw std::runtime_error("open_memstream failed");
}

Capture::~Capture()
{
	// Closed before the free, because the stream uses the buffer until then.
	std::fclose(file_);
	std::free(buffer_);
}

std::string Capture::text()
{
	// buffer_ and size_ are current only after a flush.
	std::fflush(file_);
	return std::string(buffer_, size_);
}
#endif

} // namespace lumacut::test
