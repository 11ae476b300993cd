// Reading lumacut-batch's job list as its bytes arrive: one job a line of
// TAB-separated fields, or with -0 four NUL-terminated fields a job. A
// read returns whatever a pipe holds, so a job is ready as soon as its
// line has come, whatever the producer does next. A blank line (empty, or
// only a CR) is no job, though it still counts in the line numbers.
#pragma once

#include "os/input.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
	// The job's bytes in the list as they came, its line feed or last NUL
	// too; empty for a job too long to keep. Only kept where asked for.
	std::string raw;
	std::size_t starts[4] = {};
	std::size_t count = 0;
	bool too_long = false;
	bool holds_nul = false;
	const char *field(std::size_t i) const { return text.data() + starts[i]; }
	bool runnable() const { return count == 4 && !too_long && !holds_nul; }
};

// What a list's first read shows it is, when it is plainly no list of
// text lines: a bitmap (its file header's shape), or in TAB mode NUL bytes,
// which no argument holds, from UTF-16 text (every other byte NUL) or from
// fields that -0 would have split. Decided from the first read alone, so a
// slow producer delays no job.
enum class NotAList { no, bitmap, utf16, nul_bytes };
NotAList judge_first_read(std::span<const std::uint8_t> bytes, bool nul_separated);

class JobList {
public:
	// With one_field, each line (or NUL-terminated field) is one field of
	// its own, TAB characters and all: a list of paths.
	JobList(os::Handle input, bool nul_separated, bool one_field = false);

	enum class Next { job, end, failed };
	// The next job's fields and its number: its line, or its place in a
	// NUL-separated list. The job is read into a buffer of the list's own;
	// only copying it out allocates, and if that throws std::bad_alloc the
	// same job comes again on the next call.
	Next next(JobFields &fields, std::size_t &number);

	// The error number of a failed read.
	int error() const { return error_; }
	// Set when the first read showed the list is none: then it gives no job.
	NotAList not_a_list() const { return not_a_list_; }
	// With -0: the fields of a last job the list ended inside of.
	std::size_t fields_left_over() const { return left_over_; }
	// Keep each job's bytes as they came, in JobFields::raw.
	void keep_raw() { keep_raw_ = true; }
	// Bytes of the list taken by the jobs and lines returned so far, and
	// whether the list has ended.
	std::uint64_t consumed() const { return consumed_; }
	bool ended() const { return ended_ && pos_ == len_; }
	// Lines (or NUL-separated jobs) returned so far, blank lines counted.
	std::size_t lines() const { return count_; }

private:
	int get();
	Next parse();
	void take(int c);
	void begin_field();
	void end_field();
	bool blank(std::size_t field_bytes) const;

	os::Handle input_;
	bool nul_;
	std::size_t fields_; // to a job with -0
	bool tabs_split_;
	std::unique_ptr<std::uint8_t[]> buffer_;
	std::size_t pos_ = 0, len_ = 0, count_ = 0, left_over_ = 0; // count_: lines (or jobs) so far
	int error_ = 0;
	bool ended_ = false;
	bool first_read_ = true;
	bool keep_raw_ = false;
	std::uint64_t read_before_ = 0; // list bytes before the buffer's
	std::uint64_t consumed_ = 0;
	std::string raw_;
	NotAList not_a_list_ = NotAList::no;
	JobFields current_; // the job being read, or read and not yet taken
	bool pending_ = false;
};

} // namespace lumacut
