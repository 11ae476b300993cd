/*
 * Rewrites one status line in place: a carriage return goes back to the row's start, and spaces
 * cover what a longer earlier line left. Drawing and erasing share the drawn width, refitted to
 * the terminal's current size before each use.
 */
#include "app/progress.hpp"

#include <algorithm>
#include <cstdio>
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

Progress::Progress(Output &err, std::uint64_t (*now_ns)(), unsigned (*columns)())
	: err_(err), now_ns_(now_ns), columns_(columns), start_(now_ns()), drawn_at_(start_)
{
}

void Progress::update(std::uint64_t done, std::uint64_t failed)
{
	const std::uint64_t now = now_ns_();
	if (now - drawn_at_ < kRedrawNs)
		return;
	drawn_at_ = now;
	// At least kRedrawNs has passed since the start by now, because drawn_at_ begins equal to
	// start_, so the division by seconds below never meets zero.
	const double seconds = static_cast<double>(now - start_) / 1e9;
	const std::uint64_t total = total_.load(std::memory_order_relaxed);
	char line[160], of[32] = "";
	if (total > 0)
		std::snprintf(of, sizeof of, " of %llu", static_cast<unsigned long long>(total));
	int n = std::snprintf(line, sizeof line, "lumacut-batch: %llu%s jobs done, %llu failed, %.0f jobs/s, %.1f s",
		static_cast<unsigned long long>(done), of, static_cast<unsigned long long>(failed),
		static_cast<double>(done) / seconds, seconds);
	// snprintf returns the length the full text would need, so it is capped at the 159 characters
	// line can hold.
	const std::size_t width = fit(n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof line - 1));
	width_ = fit(width_);
	err_.write("\r");
	err_.write({line, width});
	if (width < width_)
		write_spaces(err_, width_ - width); // what is left of a longer line
	width_ = width > width_ ? width : width_;
	err_.flush();
}

std::size_t Progress::fit(std::size_t width) const
{
	const unsigned columns = columns_();
	// With 80 columns, 80 becomes 79 and 79 stays; an unknown width cuts nothing.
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
