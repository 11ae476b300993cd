// Reading lumacut-batch's job list as its bytes arrive: one job a line of
// TAB-separated fields, or with -0 four NUL-terminated fields a job. A
// read returns whatever a pipe holds, so a job is ready as soon as its
// line has come, whatever the producer does next.
#pragma once

#include "os/input.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumacut {

// The longest job kept: four of the longest paths the system allows. A
// longer one prints the usage line, and the list is skipped to its end, so
// a list with no line ends costs no more memory than this.
inline constexpr std::size_t kMaxJobBytes = 4 * 4096;

// One job's fields, each NUL-terminated in `text`, which holds a job of at
// most kMaxJobBytes (its separators counted, its line feed not); `count`
// says how many there were. A job of another count than four prints the
// usage line, and so does a line with a NUL byte in it, which no argument
// of a lumacut can hold.
struct JobFields {
	std::string text;
	std::size_t starts[4] = {};
	std::size_t count = 0;
	bool too_long = false;
	bool holds_nul = false;
	const char *field(std::size_t i) const { return text.data() + starts[i]; }
	bool runnable() const { return count == 4 && !too_long && !holds_nul; }
};

class JobList {
public:
	JobList(os::Handle input, bool nul_separated);

	enum class Next { job, end, failed };
	// The next job's fields and its number: its line, or its place in a
	// NUL-separated list. The job is read into a buffer of the list's own;
	// only copying it out allocates, and if that throws std::bad_alloc the
	// same job comes again on the next call.
	Next next(JobFields &fields, std::size_t &number);

	// The error number of a failed read.
	int error() const { return error_; }
	// With -0: the fields of a last job the list ended inside of.
	std::size_t fields_left_over() const { return left_over_; }

private:
	int get();
	Next parse();
	void take(int c);
	void begin_field();
	void end_field();

	os::Handle input_;
	bool nul_;
	std::unique_ptr<std::uint8_t[]> buffer_;
	std::size_t pos_ = 0, len_ = 0, count_ = 0, left_over_ = 0;
	int error_ = 0;
	bool ended_ = false;
	JobFields current_; // the job being read, or read and not yet taken
	bool pending_ = false;
};

} // namespace lumacut
