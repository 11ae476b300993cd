// lumacut-batch [OPTION]... [JOBS | --cut x|y n BITMAP...]: runs many lumacut cuts in one process.
// Each job is the four arguments of one lumacut run, on one line separated
// by TAB characters, or with -0 as four NUL-terminated fields. Every job
// prints exactly what lumacut prints and leaves the files lumacut leaves;
// the exit status is the highest of the jobs'.
#include "app/batch/batch.hpp"
#include "app/lumacut/run.hpp"
#include "os/cleanup.hpp"
#include "os/console.hpp"
#include "os/main.hpp"
#include "os/threads.hpp"

#include <cstdio>

namespace {

int batch_main(int argc, char **argv)
{
	lumacut::os::fill_closed_standard_descriptors();
	lumacut::os::prepare_for_threads();
	lumacut::os::handle_stop_signals(lumacut::os::Threads::many);
	lumacut::Output out(stdout, lumacut::console_write_failed), err(stderr, lumacut::console_write_failed);
	int status = lumacut::kExitFailure;
	try {
		status = lumacut::run_batch({argv, static_cast<std::size_t>(argc)}, out, err);
	} catch (...) {
		// The batch answers a shortage of its own memory itself; this is the
		// last stop for one it did not foresee.
		err.write("lumacut-batch: out of memory\n");
	}
	return lumacut::finish_console(out, err, status, "lumacut-batch");
}

} // namespace

LUMACUT_MAIN_EXPANDING_WILDCARDS(batch_main)
