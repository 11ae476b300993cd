// The line a person watching a long batch sees on standard error: jobs
// done and failed, jobs per second and the time so far, or where the total
// is known (a list file, bitmap operands) the percentage and the time left.
// Drawn over itself, at most ten times a second, and erased before the
// summary; only on a terminal, so logs never see it. It stays within one
// column less than the terminal's width (a line that reached the last
// column would wrap, and the next redraw would start on the row below),
// dropping its least important parts first; the done and failed counts
// stay.
#pragma once

#include "console/output.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumacut {

class Progress {
public:
	// now_ns is the clock, a monotonic count of nanoseconds; columns the
	// terminal's width, 0 where it is not known.
	Progress(Output &err, std::uint64_t (*now_ns)(), unsigned (*columns)());

	// Known once the list has been counted; 0 while it is not.
	void set_total(std::uint64_t total) { total_.store(total, std::memory_order_relaxed); }
	// Redraws the line if a tenth of a second has passed since it was last
	// drawn (or since the start, so a short batch shows none).
	void update(std::uint64_t done, std::uint64_t failed);
	// Takes the line away.
	void erase();
	// Takes the line away until release(), for output on the same terminal
	// that has not ended in a line end yet.
	void hold();
	void release();
	// Takes the line away and, if it was ever drawn, says what happened in
	// one line of its own.
	void finish(std::uint64_t done, std::uint64_t failed);

private:
	// A width cut to the terminal's, one column short.
	std::size_t fit(std::size_t width) const;
	// The line's text into `line`, fitted to the terminal; its length.
	std::size_t compose(char *line, std::size_t room, std::uint64_t done, std::uint64_t failed, double seconds) const;

	Output &err_;
	std::uint64_t (*now_ns_)();
	unsigned (*columns_)();
	const std::uint64_t start_;
	std::uint64_t drawn_at_;
	std::size_t width_ = 0; // of the line on the terminal now
	bool held_ = false, shown_ = false;
	std::atomic<std::uint64_t> total_{0};
};

} // namespace lumacut
