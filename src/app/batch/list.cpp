// The job list read as its bytes arrive, a job at a time: a line of TAB-
// separated fields, or with -0 four NUL-terminated fields.
#include "app/batch/list.hpp"
#include "os/arguments.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace lumacut {

namespace {

constexpr std::size_t kRead = std::size_t{1} << 16;
constexpr int kEnd = -1;

// A bitmap's 14-byte file header: "BM", the file size, two reserved words
// of zero and the pixel offset. A line of text holding that has a TAB or LF
// in it somewhere.
bool bitmap_header(std::span<const std::uint8_t> bytes)
{
	if (bytes.size() < 14 || bytes[0] != 'B' || bytes[1] != 'M')
		return false;
	for (std::size_t i = 6; i < 10; ++i)
		if (bytes[i] != 0)
			return false;
	return std::none_of(bytes.begin(), bytes.begin() + 14, [](std::uint8_t b) { return b == '\t' || b == '\n'; });
}

// A byte order mark, or NUL at every even or every odd place.
bool utf16(std::span<const std::uint8_t> bytes)
{
	if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF)))
		return true;
	if (bytes.size() < 2)
		return false;
	bool even = true, odd = true;
	for (std::size_t i = 0; i < bytes.size(); ++i)
		(i % 2 ? odd : even) = (i % 2 ? odd : even) && bytes[i] == 0;
	return even || odd;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16Mark = "\xFF\xFE";

std::size_t put_utf8(char32_t c, std::uint8_t (&out)[4])
{
	const auto byte = [](char32_t bits) { return static_cast<std::uint8_t>(bits); };
	if (c < 0x80) {
		out[0] = byte(c);
		return 1;
	}
	if (c < 0x800) {
		out[0] = byte(0xC0 | c >> 6);
		out[1] = byte(0x80 | (c & 0x3F));
		return 2;
	}
	if (c < 0x10000) {
		out[0] = byte(0xE0 | c >> 12);
		out[1] = byte(0x80 | (c >> 6 & 0x3F));
		out[2] = byte(0x80 | (c & 0x3F));
		return 3;
	}
	out[0] = byte(0xF0 | c >> 18);
	out[1] = byte(0x80 | (c >> 12 & 0x3F));
	out[2] = byte(0x80 | (c >> 6 & 0x3F));
	out[3] = byte(0x80 | (c & 0x3F));
	return 4;
}

char32_t utf16_unit(const std::uint8_t *at)
{
	return static_cast<char32_t>(at[0] | at[1] << 8);
}

} // namespace

ByteOrderMark byte_order_mark(std::span<const std::uint8_t> start, bool more_may_come)
{
	for (const auto &[mark, text] : {std::pair{kUtf8Mark, ListText::utf8}, std::pair{kUtf16Mark, ListText::utf16le}}) {
		const std::size_t n = std::min(start.size(), mark.size());
		if (!std::equal(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n), mark.begin(),
			    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
			continue;
		if (n == mark.size())
			return {text, n, false};
		if (more_may_come)
			return {ListText::bytes, 0, true};
	}
	return {};
}

std::size_t utf16le_character(std::span<const std::uint8_t> bytes, bool more_may_come, std::uint8_t (&out)[4],
	std::size_t &used)
{
	constexpr char32_t kReplacement = 0xFFFD;
	used = 0;
	if (bytes.size() < 2) {
		if (bytes.empty() || more_may_come)
			return 0;
		used = 1;
		return put_utf8(kReplacement, out);
	}
	const char32_t unit = utf16_unit(bytes.data());
	if (unit >= 0xD800 && unit < 0xDC00) {
		if (bytes.size() < 4 && more_may_come)
			return 0;
		used = 2;
		if (bytes.size() < 4)
			return put_utf8(kReplacement, out);
		const char32_t low = utf16_unit(bytes.data() + 2);
		if (low < 0xDC00 || low >= 0xE000)
			return put_utf8(kReplacement, out);
		used = 4;
		return put_utf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
	}
	used = 2;
	return put_utf8(unit >= 0xDC00 && unit < 0xE000 ? kReplacement : unit, out);
}

NotAList judge_first_read(std::span<const std::uint8_t> bytes, bool nul_separated)
{
	if (bitmap_header(bytes))
		return NotAList::bitmap;
	if (nul_separated)
		return NotAList::no;
	if (utf16(bytes))
		return NotAList::utf16;
	return std::find(bytes.begin(), bytes.end(), 0) != bytes.end() ? NotAList::nul_bytes : NotAList::no;
}

// The list's first bytes wait until they show whether they are a mark.
void LineEnds::count(std::span<const std::uint8_t> chunk)
{
	std::size_t i = 0;
	while (!decided_ && i < chunk.size()) {
		head_[head_size_++] = chunk[i++];
		const ByteOrderMark mark = marks_ ? byte_order_mark({head_, head_size_}, true) : ByteOrderMark{};
		if (mark.undecided)
			continue;
		decided_ = true;
		utf16_ = mark.text == ListText::utf16le;
		for (std::size_t j = mark.size; j < head_size_; ++j)
			take(head_[j]);
	}
	for (; i < chunk.size(); ++i)
		take(chunk[i]);
}

void LineEnds::take(std::uint8_t b)
{
	const bool first_of_unit = utf16_ && text_bytes_ % 2 == 0;
	++text_bytes_;
	if (first_of_unit) {
		low_ = b;
		return;
	}
	last_ = utf16_ ? static_cast<char32_t>(low_ | b << 8) : b;
	ends_ += last_ == end_ ? 1 : 0;
}

std::uint64_t LineEnds::lines() const
{
	// A list ending inside what could have been a mark is one line: a
	// mark's bytes are neither line feeds nor NUL.
	if (!decided_)
		return head_size_ > 0 ? 1 : 0;
	if (text_bytes_ == 0)
		return 0;
	return ends_ + (last_ != end_ ? 1 : 0);
}

JobList::JobList(os::Handle input, bool nul_separated, bool one_field, bool byte_order_marks)
	: input_(input), nul_(nul_separated), fields_(one_field ? 1 : 4), tabs_split_(!one_field),
	  buffer_(new std::uint8_t[kRead]), marks_(byte_order_marks)
{
	current_.text.reserve(kMaxJobBytes + 1);
}

// Reads more of the list behind the bytes not yet taken, which move to the
// buffer's start, since a UTF-16 character may be split between reads.
// false at the end of the list or on a failed read.
bool JobList::read_more()
{
	if (ended_)
		return false;
	const std::size_t kept = len_ - pos_;
	std::memmove(buffer_.get(), buffer_.get() + pos_, kept);
	read_before_ += pos_;
	pos_ = 0;
	len_ = kept;
	const long got = os::read_some(input_, buffer_.get() + kept, kRead - kept, error_);
	if (got <= 0) {
		ended_ = true;
		return false;
	}
	len_ += static_cast<std::size_t>(got);
	return true;
}

// The first read: what its byte order mark says, where one is looked for,
// and whether the list is one at all. false when it gives no job.
bool JobList::start()
{
	first_read_ = false;
	if (!read_more())
		return false;
	if (marks_) {
		ByteOrderMark mark = byte_order_mark({buffer_.get(), len_}, true);
		while (mark.undecided) {
			read_more();
			mark = byte_order_mark({buffer_.get(), len_}, !ended_);
		}
		list_text_ = mark.text;
		mark_ = mark.text == ListText::utf8 ? kUtf8Mark : mark.text == ListText::utf16le ? kUtf16Mark : "";
		pos_ += mark.size;
		if (list_text_ == ListText::utf16le)
			raw_limit_ *= 2; // no more than two bytes of UTF-16 to one of UTF-8
	}
	if (list_text_ != ListText::utf16le)
		not_a_list_ = judge_first_read({buffer_.get() + pos_, len_ - pos_}, nul_);
	if (not_a_list_ == NotAList::no)
		return true;
	ended_ = true;
	pos_ = len_ = 0;
	return false;
}

// Past raw_limit_ the job's bytes are not kept at all; one byte beyond it
// says so.
void JobList::keep(const std::uint8_t *bytes, std::size_t n)
{
	if (keep_raw_ && raw_.size() <= raw_limit_)
		raw_.append(reinterpret_cast<const char *>(bytes), std::min(n, raw_limit_ + 1 - raw_.size()));
}

// The next byte of a UTF-16 list's text as UTF-8.
int JobList::get_utf16()
{
	if (character_at_ == character_size_) {
		std::size_t used = 0, size = 0;
		while ((size = utf16le_character({buffer_.get() + pos_, len_ - pos_}, !ended_, character_, used)) == 0) {
			if (pos_ == len_ && ended_)
				return kEnd;
			read_more();
		}
		keep(buffer_.get() + pos_, used);
		pos_ += used;
		character_at_ = 0;
		character_size_ = size;
	}
	return character_[character_at_++];
}

// The next byte; kEnd at the end of the list or on a failed read.
int JobList::get()
{
	if (first_read_ && !start())
		return kEnd;
	if (list_text_ == ListText::utf16le)
		return get_utf16();
	if (pos_ == len_ && !read_more())
		return kEnd;
	keep(buffer_.get() + pos_, 1);
	return buffer_[pos_++];
}

// One byte of a field. A job too long to keep stops growing (within the
// room reserved for it, so nothing allocates); its bytes are still read, so
// the next job starts where it should.
void JobList::take(int c)
{
	if (current_.too_long)
		return;
	if (current_.text.size() >= kMaxJobBytes) {
		current_.too_long = true;
		current_.text.clear();
		return;
	}
	current_.text.push_back(static_cast<char>(c));
}

// The bytes of a field that have come up to its next separator, line end
// or NUL, taken at once as take() would take them one by one.
std::size_t JobList::take_run()
{
	if (list_text_ == ListText::utf16le)
		return 0;
	const std::uint8_t *const from = buffer_.get() + pos_;
	const std::uint8_t *const end = buffer_.get() + len_;
	const std::uint8_t *at = from;
	while (at != end && *at != '\n' && *at != '\t' && *at != '\0')
		++at;
	const auto n = static_cast<std::size_t>(at - from);
	keep(from, n);
	pos_ += n;
	if (current_.too_long)
		return n;
	if (current_.text.size() + n > kMaxJobBytes) {
		current_.too_long = true;
		current_.text.clear();
	} else {
		current_.text.append(reinterpret_cast<const char *>(from), n);
	}
	return n;
}

void JobList::begin_field()
{
	if (current_.count < 4 && !current_.too_long)
		current_.starts[current_.count] = current_.text.size();
}

// A field's terminator stands for its separator, so it may take the one
// byte of room kept beyond kMaxJobBytes.
void JobList::end_field()
{
	if (!current_.too_long && current_.text.size() > kMaxJobBytes) {
		current_.too_long = true;
		current_.text.clear();
	}
	if (!current_.too_long)
		current_.text.push_back('\0');
	++current_.count;
}

// Whether the line read so far is empty or only a CR.
bool JobList::blank(std::size_t field_bytes) const
{
	return current_.count == 0 && !current_.too_long &&
		(field_bytes == 0 || (field_bytes == 1 && current_.text.back() == '\r'));
}

JobList::Next JobList::parse()
{
	current_.text.clear();
	current_.count = 0;
	current_.too_long = false;
	current_.holds_nul = false;
	raw_.clear();
	bool any = false;             // a byte of this job has come
	std::size_t field_bytes = 0;  // bytes of the field being read
	begin_field();
	for (;;) {
		const int c = get();
		if (c == kEnd) {
			if (error_ != 0)
				return Next::failed;
			if (!any || (!nul_ && blank(field_bytes)))
				return Next::end;
			// A last line without its line feed is a job like any other; a
			// NUL-separated list that ends inside a job leaves it short.
			if (!nul_ || field_bytes > 0)
				end_field();
			if (nul_ && current_.count < fields_)
				left_over_ = current_.count;
			break;
		}
		if (!nul_ && c == '\n' && blank(field_bytes)) {
			++count_; // a blank line: no job, but it keeps its number
			raw_.clear();
			any = false;
			current_.text.clear();
			field_bytes = 0;
			begin_field();
			continue;
		}
		any = true;
		if (nul_ ? c == '\0' : (c == '\t' && tabs_split_) || c == '\n') {
			// A path list written with CR LF line ends (dir /b, Notepad,
			// PowerShell): the CR is no part of the path. A name ending in
			// CR is never what such a list meant.
			if (!nul_ && !tabs_split_ && c == '\n' && field_bytes > 0 && !current_.too_long &&
				current_.text.back() == '\r')
				current_.text.pop_back();
			end_field();
			if (nul_ ? current_.count == fields_ : c == '\n')
				break;
			begin_field();
			field_bytes = 0;
			continue;
		}
		if (c == '\0')
			current_.holds_nul = true;
		take(c);
		field_bytes += 1 + take_run();
	}
	++count_;
	return Next::job;
}

// A UTF-16 list's line ends are not plain bytes: its jobs are never taken
// to be at hand. A blank line is no job, so it does not count as one's end.
bool JobList::job_at_hand() const
{
	if (pending_)
		return true;
	if (first_read_ || list_text_ == ListText::utf16le)
		return false;
	const std::uint8_t *at = buffer_.get() + pos_;
	const std::uint8_t *const end = buffer_.get() + len_;
	for (std::size_t ends = nul_ ? fields_ : 1; ends > 0;) {
		const auto *found = static_cast<const std::uint8_t *>(std::memchr(at, nul_ ? '\0' : '\n', static_cast<std::size_t>(end - at)));
		if (!found)
			return false;
		const std::size_t line = static_cast<std::size_t>(found - at);
		if (nul_ || !(line == 0 || (line == 1 && at[0] == '\r')))
			--ends;
		at = found + 1;
	}
	return true;
}

JobList::Next JobList::next(JobFields &fields, std::size_t &number)
{
	if (!pending_) {
		const Next got = parse();
		if (got != Next::job)
			return got;
		pending_ = true;
	}
	fields.text = current_.text; // may throw: the job stays pending
	std::copy(std::begin(current_.starts), std::end(current_.starts), std::begin(fields.starts));
	fields.count = current_.count;
	fields.too_long = current_.too_long;
	fields.holds_nul = current_.holds_nul;
	fields.unicode = list_text_ != ListText::bytes;
	fields.names.clear();
	if (keep_raw_)
		fields.raw = raw_.size() > raw_limit_ ? std::string() : raw_;
	number = count_;
	consumed_ = read_before_ + pos_;
	pending_ = false;
	return Next::job;
}

// Positioned reads cost the list's reader nothing of its place (on POSIX
// not even a descriptor).
std::optional<std::uint64_t> count_list(os::Handle file, bool nul_separated)
{
	static constexpr std::size_t kChunk = std::size_t{1} << 16;
	std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kChunk]);
	if (!chunk)
		return std::nullopt;
	const os::Handle list = os::positioned_reader(file);
	if (list == os::kNoHandle)
		return std::nullopt;
	LineEnds ends(nul_separated, os::kListsHaveByteOrderMarks);
	std::uint64_t at = 0;
	for (std::size_t got; (got = os::read_at(list, chunk.get(), kChunk, at)) > 0; at += got)
		ends.count({chunk.get(), got});
	os::close_positioned_reader(list, file);
	const std::uint64_t lines = ends.lines();
	return nul_separated ? (lines + 3) / 4 : lines;
}

} // namespace lumacut
