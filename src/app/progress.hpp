// The line a person watching a long batch sees on standard error: jobs
// done and failed, jobs per second, time so far, and the total where the
// list is a file. Drawn over itself, at most ten times a second, and
// erased before the summary; only when standard error is a terminal that
// standard output is not, so logs never see it. It is cut to one column
// less than the terminal's width: a line that reached the last column
// would wrap, and the next redraw would start on the row below.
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

private:
	// A width cut to the terminal's, one column short.
	std::size_t fit(std::size_t width) const;

	Output &err_;
	std::uint64_t (*now_ns_)();
	unsigned (*columns_)();
	const std::uint64_t start_;
	std::uint64_t drawn_at_;
	std::size_t width_ = 0; // of the line on the terminal now
	std::atomic<std::uint64_t> total_{0};
};

} // namespace lumacut
