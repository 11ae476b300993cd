// Reading lumacut-batch's job list as its bytes arrive: one job a line of
// TAB-separated fields, or with -0 four NUL-terminated fields a job. A
// read returns whatever a pipe holds, so a job is ready as soon as its
// line has come, whatever the producer does next. A blank line (empty, or
// only a CR) is no job, though it still counts in the line numbers.
// Where asked, a byte order mark at the list's start says it is Unicode
// text, UTF-8 or UTF-16LE; its jobs then come as UTF-8.
#pragma once

#include "os/input.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
	// From a Unicode list: `text` is UTF-8 as read, and once the job's
	// arguments are made, `names` holds that text in the same layout and
	// `text` the bytes the command line would have given.
	bool unicode = false;
	std::string names;
	std::size_t name_starts[4] = {};
	const char *field(std::size_t i) const { return text.data() + starts[i]; }
	const char *name(std::size_t i) const { return names.data() + name_starts[i]; }
	bool runnable() const { return count == 4 && !too_long && !holds_nul; }
};

// What a list's first read shows it is, when it is plainly no list of
// text lines: a bitmap (its file header's shape), or in TAB mode NUL bytes,
// which no argument holds, from UTF-16 text (every other byte NUL) or from
// fields that -0 would have split. Decided from the first read alone, so a
// slow producer delays no job.
enum class NotAList { no, bitmap, utf16, nul_bytes };
NotAList judge_first_read(std::span<const std::uint8_t> bytes, bool nul_separated);

// What a byte order mark at a list's start says it is, and the mark's size;
// bytes (size 0) without one. `more_may_come`: the bytes could be the start
// of a mark still arriving, so none is decided (size 0, `undecided`).
enum class ListText { bytes, utf8, utf16le };
struct ByteOrderMark {
	ListText text = ListText::bytes;
	std::size_t size = 0;
	bool undecided = false;
};
ByteOrderMark byte_order_mark(std::span<const std::uint8_t> start, bool more_may_come);

// The first character of UTF-16LE `bytes` as UTF-8 in `out`: its size, with
// `used` the bytes it took. 0 when `more_may_come` and the character is not
// all there. An unpaired surrogate, or one byte left at the end, is U+FFFD.
std::size_t utf16le_character(std::span<const std::uint8_t> bytes, bool more_may_come, std::uint8_t (&out)[4],
	std::size_t &used);

// The jobs of a list file counted ahead, chunk by chunk, for a total: its
// line feeds (NUL bytes with -0) and an unterminated last line, in UTF-16LE
// units where the list's byte order mark says so. Four fields to a job of
// -0 are left to the caller.
class LineEnds {
public:
	LineEnds(bool nul_separated, bool byte_order_marks) : end_(nul_separated ? 0 : '\n'), marks_(byte_order_marks) {}
	void count(std::span<const std::uint8_t> chunk);
	// Lines (or fields) seen; 0 for a list with no text.
	std::uint64_t lines() const;

private:
	void take(std::uint8_t b);

	char32_t end_;
	bool marks_;
	bool decided_ = false; // whether the list starts with a mark is known
	bool utf16_ = false;
	std::uint8_t head_[3] = {}; // the first bytes, until that is known
	std::size_t head_size_ = 0;
	std::uint64_t text_bytes_ = 0, ends_ = 0;
	std::uint8_t low_ = 0; // a UTF-16 unit's first byte
	char32_t last_ = 0;    // the last unit (or byte) of text
};

// The jobs of a list file counted ahead for a total, beside its reader:
// its lines, or its jobs with -0; nothing where it cannot be read.
std::optional<std::uint64_t> count_list(os::Handle file, bool nul_separated);

class JobList {
public:
	// With one_field, each line (or NUL-terminated field) is one field of
	// its own, TAB characters and all: a list of paths. With
	// byte_order_marks, a list that starts with one is read as the Unicode
	// text it says.
	JobList(os::Handle input, bool nul_separated, bool one_field = false, bool byte_order_marks = false);

	enum class Next { job, end, failed };
	// The next job's fields and its number: its line, or its place in a
	// NUL-separated list. The job is read into a buffer of the list's own;
	// only copying it out allocates, and if that throws std::bad_alloc the
	// same job comes again on the next call.
	Next next(JobFields &fields, std::size_t &number);

	// Whether next() has the next job's end in memory already, so that it
	// returns without a read that could wait for the list's producer.
	bool job_at_hand() const;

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
	// The byte order mark the list started with, if one was taken as such:
	// what a list of some of its jobs must start with too.
	std::string_view mark() const { return mark_; }

private:
	int get();
	bool read_more();
	bool start();
	void keep(const std::uint8_t *bytes, std::size_t n);
	int get_utf16();
	Next parse();
	void take(int c);
	std::size_t take_run();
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
	bool marks_ = false;
	ListText list_text_ = ListText::bytes;
	std::string_view mark_;
	std::uint8_t character_[4] = {}; // a UTF-16 character's UTF-8 bytes
	std::size_t character_at_ = 0, character_size_ = 0;
	std::uint64_t read_before_ = 0; // list bytes before the buffer's
	std::uint64_t consumed_ = 0;
	std::string raw_;
	std::size_t raw_limit_ = kMaxJobBytes + 1; // a job's raw bytes kept, at most
	NotAList not_a_list_ = NotAList::no;
	JobFields current_; // the job being read, or read and not yet taken
	bool pending_ = false;
};

} // namespace lumacut
