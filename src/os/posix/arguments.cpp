// Arguments from text: a name on POSIX is its bytes, so UTF-8 text is
// already the argument, and the file functions need nothing beside it.
#include "os/arguments.hpp"

namespace lumacut::os {

void argument_bytes(std::string_view utf8, std::string &bytes)
{
	bytes.append(utf8);
}

ArgumentNames::ArgumentNames(std::span<const char *const>, std::span<const char *const>) {}

ArgumentNames::~ArgumentNames() = default;

} // namespace lumacut::os
