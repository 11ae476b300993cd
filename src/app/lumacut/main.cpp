// lumacut: prints the two headers of a 24-bit Windows bitmap, cuts one whole
// column ('x') or row ('y') of it, turns each pixel into an 8-bit gray value
// and writes the values to a text file, one per line with CR LF line ends.
// All console text goes to standard output, but for a hint in English on
// standard error when that is a terminal; the exit status is 0 for a complete run, 2
// for a wrong argument count and 1 for any other failure.
#include "app/lumacut/run.hpp"
#include "os/cleanup.hpp"
#include "os/console.hpp"
#include "os/main.hpp"

#include <cstdio>

namespace {

int lumacut_main(int argc, char **argv)
{
	lumacut::os::fill_closed_standard_descriptors();
	lumacut::os::handle_stop_signals(lumacut::os::Threads::one);
	lumacut::Output out(stdout, lumacut::console_write_failed), err(stderr, lumacut::console_write_failed);
	const std::span<const char *const> args{argv, static_cast<std::size_t>(argc)};
	const int status = lumacut::run(args, out, lumacut::os::standard_output());
	const std::optional<std::uint16_t> refused_bits = lumacut::refused_bit_count();
	const int final_status = lumacut::finish_console(out, err, status, "lumacut");
	// Only lumacut's own entry point says more than the report, and only to
	// a person: a script that reads standard error sees what it always saw.
	if (lumacut::os::error_is_terminal()) {
		lumacut::print_hint(err, args, status, refused_bits);
		err.flush();
	}
	return final_status;
}

} // namespace

LUMACUT_MAIN(lumacut_main)
