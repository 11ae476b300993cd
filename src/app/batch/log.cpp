// The job log's rows, made and read back as text, with no file in sight.
#include "app/batch/log.hpp"

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace lumacut {

namespace {

// Taking an unsigned char keeps bytes from 0x80 up out of every range here, so a UTF-8 name is
// quoted.
bool plain(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
}

bool control(unsigned char c)
{
	return c < 0x20 || c == 0x7F;
}

// $'...': a backslash escape for each control character, the quote and
// the backslash.
void ansi_c_quote(std::string_view arg, std::string &out)
{
	static constexpr char kHex[] = "0123456789abcdef";
	out += "$'";
	// Two hex digits are written for each `\x` escape, high half first: byte 0x1B becomes `\x1b`.
	for (char ch : arg) {
		const auto c = static_cast<unsigned char>(ch);
		if (c == '\n')
			out += "\\n";
		else if (c == '\t')
			out += "\\t";
		else if (c == '\r')
			out += "\\r";
		else if (control(c))
			out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
		else if (c == '\'' || c == '\\')
			out.append(1, '\\').append(1, ch);
		else
			out += ch;
	}
	out += '\'';
}

// The n-th TAB-separated field of a line; empty past the last.
std::string_view field(std::string_view line, int n)
{
	for (; n > 0; --n) {
		const std::size_t tab = line.find('\t');
		if (tab == std::string_view::npos)
			return {};
		line.remove_prefix(tab + 1);
	}
	return line.substr(0, line.find('\t'));
}

// The whole text must be one number: from_chars stopping early, as in "12x", fails, and so does an
// empty field.
template <typename Number>
bool number(std::string_view text, Number &value)
{
	const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
	return err == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

void shell_quote(std::string_view arg, std::string &out)
{
	// An empty argument starts out as not plain, so it comes out as '' and still counts as a word.
	bool all_plain = !arg.empty(), any_control = false;
	for (char ch : arg) {
		const auto c = static_cast<unsigned char>(ch);
		all_plain = all_plain && plain(c);
		any_control = any_control || control(c);
	}
	if (all_plain) {
		out += arg;
		return;
	}
	if (any_control) {
		ansi_c_quote(arg, out);
		return;
	}
	// Nothing can be escaped inside single quotes, so a quote closes them, is added escaped, and
	// opens them again: it's becomes 'it'\''s'.
	out += '\'';
	for (char ch : arg)
		if (ch == '\'')
			out += "'\\''";
		else
			out += ch;
	out += '\'';
}

void format_row(const LogRow &row, std::string &out)
{
	// The widest values fill under 100 characters, so the head is never truncated and `n` stays
	// within it; the command, of any length, is appended apart.
	char head[160];
	// Whole milliseconds, rounded down: 1,234,567,890 ns gives 1234, printed as 1.234.
	const std::uint64_t start_ms = row.start_ns / 1'000'000;
	const int n = std::snprintf(head, sizeof head, "%zu\t:\t%" PRIu64 ".%03u\t%10.3f\t0\t%zu\t%d\t0\t", row.seq,
		start_ms / 1000, static_cast<unsigned>(start_ms % 1000), static_cast<double>(row.runtime_ns) / 1e9,
		row.received, row.exit_status);
	out.append(head, static_cast<std::size_t>(n > 0 ? n : 0));
	for (std::size_t i = 0; i < row.command.size(); ++i) {
		if (i > 0)
			out += ' ';
		shell_quote(row.command[i], out);
	}
	out += '\n';
}

std::vector<Recorded> read_log(std::string_view text)
{
	std::vector<Recorded> rows;
	if (text.starts_with("\xEF\xBB\xBF"))
		text.remove_prefix(3); // written so on Windows
	while (!text.empty()) {
		const std::size_t end = text.find('\n');
		// A last line with no line end was cut short: no row.
		if (end == std::string_view::npos)
			break;
		const std::string_view line = text.substr(0, end);
		text.remove_prefix(end + 1);
		Recorded r;
		// Fields 0, 6 and 7 are Seq, Exitval and Signal. The header fails on "Seq", a blank line
		// on its empty field. A job logged twice gives two entries, the later one last.
		if (number(field(line, 0), r.seq) && number(field(line, 6), r.exit_status) && number(field(line, 7), r.signal))
			rows.push_back(r);
	}
	return rows;
}

} // namespace lumacut
