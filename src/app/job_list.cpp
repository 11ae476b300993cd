#include "app/job_list.hpp"

#include <algorithm>
#include <iterator>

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

} // namespace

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

JobList::JobList(os::Handle input, bool nul_separated, bool one_field)
	: input_(input), nul_(nul_separated), fields_(one_field ? 1 : 4), tabs_split_(!one_field),
	  buffer_(new std::uint8_t[kRead])
{
	current_.text.reserve(kMaxJobBytes + 1);
}

// The next byte; kEnd at the end of the list or on a failed read.
int JobList::get()
{
	if (pos_ == len_) {
		if (ended_)
			return kEnd;
		long got = os::read_some(input_, buffer_.get(), kRead, error_);
		if (got <= 0) {
			ended_ = true;
			return kEnd;
		}
		read_before_ += len_;
		len_ = static_cast<std::size_t>(got);
		pos_ = 0;
		if (first_read_) {
			first_read_ = false;
			not_a_list_ = judge_first_read({buffer_.get(), len_}, nul_);
			if (not_a_list_ != NotAList::no) {
				ended_ = true;
				len_ = 0;
				return kEnd;
			}
		}
	}
	const std::uint8_t c = buffer_[pos_++];
	if (keep_raw_ && raw_.size() <= kMaxJobBytes + 1)
		raw_.push_back(static_cast<char>(c));
	return c;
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
		++field_bytes;
	}
	++count_;
	return Next::job;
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
	if (keep_raw_)
		fields.raw = raw_.size() > kMaxJobBytes + 1 ? std::string() : raw_;
	number = count_;
	consumed_ = read_before_ + pos_;
	pending_ = false;
	return Next::job;
}

} // namespace lumacut
