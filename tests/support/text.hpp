// Text for the tests' expectations, built from parts.
#pragma once

#include <string>

namespace lumacut::test {

// The parts appended in order (GCC 12 warns wrongly about "literal" + string).
template <typename... Parts>
std::string cat(const Parts &...parts)
{
	std::string text;
	(text.append(parts), ...);
	return text;
}

} // namespace lumacut::test
