// Arguments from text: a name on POSIX is its bytes, so UTF-8 text is
// already the argument, and the file functions need nothing beside it.
#include "os/arguments.hpp"

namespace lumacut::os {

void argument_bytes(std::string_view utf8, std::string &bytes)
{
	bytes.append(utf8);
}

void argument_name(const char *argument, std::string &utf8)
{
	utf8.append(argument);
}

std::size_t name_folder_length(std::string_view name)
{
	const std::size_t at = name.rfind('/');
	return at == std::string_view::npos ? 0 : at + 1;
}

ArgumentNames::ArgumentNames(std::span<const char *const>, std::span<const char *const>) {}

ArgumentNames::~ArgumentNames() = default;

} // namespace lumacut::os
