// An output whose bytes a test reads back: what a function printed.
#pragma once

#include "console/output.hpp"

#include <string>

namespace lumacut::test {

class Capture {
public:
	Output &out() { return out_; }
	// Everything printed so far.
	std::string text() const { return std::string(out_.text()); }

private:
	Output out_;
};

} // namespace lumacut::test
