// Standard output as the run's decisions need it: which file it writes to,
// whether it is a terminal, and in which character set.
#pragma once

#include "os/identity.hpp"

#include <optional>
#include <string_view>

namespace lumacut::os {

struct Console {
	std::optional<FileId> identity; // the file it writes to
	bool terminal = false;
	bool utf8 = false; // a terminal whose locale's character set is UTF-8
	// Hands UTF-16 text to a Windows console; null elsewhere. Whatever was
	// printed before it must have been flushed.
	void (*write_wide)(std::u16string_view text) = nullptr;
};
Console standard_output();

// Whether the console stream turns each line feed into CR LF (a text-mode
// stream on Windows); then text sent through it carries bare line feeds.
extern const bool kConsoleAddsCarriageReturns;

} // namespace lumacut::os
