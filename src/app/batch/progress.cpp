// The progress line drawn over itself on standard error, never wider than
// the terminal, erased before anything else prints.
#include "app/batch/progress.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace lumacut {

namespace {

constexpr std::uint64_t kRedrawNs = 100'000'000;

void write_spaces(Output &out, std::size_t n)
{
	static constexpr std::string_view kSpaces = "                                ";
	while (n > 0) {
		const std::size_t k = n < kSpaces.size() ? n : kSpaces.size();
		out.write(kSpaces.substr(0, k));
		n -= k;
	}
}

} // namespace

// drawn_at_ is copied from start_, which works because the class declares start_ first.
Progress::Progress(Output &err, std::uint64_t (*now_ns)(), unsigned (*columns)())
	: err_(err), now_ns_(now_ns), columns_(columns), start_(now_ns()), drawn_at_(start_)
{
}

// The line's parts in the order shown, each with its rank: on a narrow
// terminal the lowest rank goes first, and the done and failed counts stay.
struct Part {
	char text[48];
	int rank;
};

// With 50 of 200 jobs done and 1 failed after 10 s, the full line is 69 characters, ending in "5
// jobs/s, 30 s left". On 60 columns the rate (rank 1) goes, leaving 59; on 50 the name (rank 2)
// goes too, leaving 44. `seconds` must not be zero, which update() ensures by drawing nothing in
// the first tenth of a second.
std::size_t Progress::compose(char *line, std::size_t room, std::uint64_t done, std::uint64_t failed,
	double seconds) const
{
	// Read once, so every part of one line agrees on the total even if set_total() runs meanwhile.
	const std::uint64_t total = total_.load(std::memory_order_relaxed);
	const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
	Part parts[8] = {};
	std::size_t n = 0;
	auto add = [&](int rank, const char *format, auto... values) {
		if constexpr (sizeof...(values) == 0)
			std::snprintf(parts[n].text, sizeof parts[n].text, "%s", format);
		else
			std::snprintf(parts[n].text, sizeof parts[n].text, format, values...);
		parts[n++].rank = rank;
	};
	add(2, "lumacut-batch: ");
	if (total > 0)
		add(4, "%llu%% ", u(std::min<std::uint64_t>(done * 100 / total, 100)));
	add(9, "%llu", u(done));
	if (total > 0)
		add(3, " of %llu", u(total));
	add(6, " jobs");
	add(9, " done, %llu failed", u(failed));
	add(1, ", %.0f jobs/s", static_cast<double>(done) / seconds);
	// A `done` beyond the total counts as the total here, or the unsigned subtraction would wrap
	// to a huge time left.
	if (total > 0 && done > 0)
		add(5, ", %.0f s left", seconds / static_cast<double>(done) * static_cast<double>(total - std::min(done, total)));
	else
		add(0, ", %.1f s", seconds);
	const unsigned columns = columns_();
	bool kept[8];
	std::fill(std::begin(kept), std::end(kept), true);
	auto width = [&] {
		std::size_t w = 0;
		for (std::size_t i = 0; i < n; ++i)
			w += kept[i] ? std::strlen(parts[i].text) : 0;
		return w;
	};
	while (columns > 0 && width() >= columns) {
		std::size_t lowest = n;
		for (std::size_t i = 0; i < n; ++i)
			if (kept[i] && parts[i].rank < 9 && (lowest == n || parts[i].rank < parts[lowest].rank))
				lowest = i;
		// Only rank 9 parts are left: the line may still be too wide, and update() cuts its end
		// off.
		if (lowest == n)
			break;
		kept[lowest] = false;
	}
	std::size_t length = 0;
	for (std::size_t i = 0; i < n; ++i)
		for (const char *c = parts[i].text; kept[i] && *c && length + 1 < room; ++c)
			line[length++] = *c;
	line[length] = '\0';
	return length;
}

void Progress::update(std::uint64_t done, std::uint64_t failed)
{
	const std::uint64_t now = now_ns_();
	if (held_ || now - drawn_at_ < kRedrawNs)
		return;
	drawn_at_ = now;
	shown_ = true;
	char line[256];
	const std::size_t width = fit(compose(line, sizeof line, done, failed, static_cast<double>(now - start_) / 1e9));
	// The terminal may have narrowed since the last draw, and blanks written to the old width
	// would wrap.
	width_ = fit(width_);
	err_.write("\r");
	err_.write({line, width});
	if (width < width_)
		write_spaces(err_, width_ - width); // what is left of a longer line
	// Keeps the larger width, so that erase() blanks every column drawn on since the last erase.
	width_ = width > width_ ? width : width_;
	err_.flush();
}

void Progress::hold()
{
	erase();
	held_ = true;
}

// Draws nothing itself: the line returns with the next update() that is due.
void Progress::release()
{
	held_ = false;
}

void Progress::finish(std::uint64_t done, std::uint64_t failed)
{
	erase();
	if (!shown_)
		return;
	const double seconds = static_cast<double>(now_ns_() - start_) / 1e9;
	err_.print("lumacut-batch: %llu jobs done, %llu failed, in %.1f s\n", static_cast<unsigned long long>(done),
		static_cast<unsigned long long>(failed), seconds);
	err_.flush();
}

// On 80 columns a width of 80 becomes 79 and 79 stays; with the width unknown (0) nothing is cut.
std::size_t Progress::fit(std::size_t width) const
{
	const unsigned columns = columns_();
	return columns > 0 && width >= columns ? columns - 1 : width;
}

void Progress::erase()
{
	width_ = fit(width_);
	if (width_ == 0)
		return;
	err_.write("\r");
	write_spaces(err_, width_);
	err_.write("\r");
	err_.flush();
	width_ = 0;
}

} // namespace lumacut
