// Error texts on POSIX.
#include "os/error.hpp"

#include <cstring>

namespace lumacut::os {

namespace {

// strerror_r comes in two forms: GNU's returns the text, XSI's fills buf.
[[maybe_unused]] const char *error_result(int, const char *, char *text)
{
	return text;
}
[[maybe_unused]] const char *error_result(int result, const char *buf, int)
{
	return result == 0 ? buf : "Unknown error";
}

} // namespace

const char *error_text(int err, char *buf, std::size_t size)
{
	buf[0] = '\0';
	return error_result(0, buf, ::strerror_r(err, buf, size));
}

} // namespace lumacut::os
