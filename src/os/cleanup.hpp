// The signals that stop a run, and the temporary files they must not leave
// behind (os/temporary.hpp: the states a stop may meet them in).
#pragma once

namespace lumacut::os {

enum class Threads { one, many };

// Once per process, before any other thread starts. A write past the
// file-size limit fails with EFBIG instead of killing the process; a write
// to a pipe whose reader has gone fails with EPIPE (standard output then
// ends the run through broken_console_pipe); and each stop signal whose
// action is still the default (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM,
// SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2) first removes the listed
// temporary files, then ends the process as the signal would have. A
// signal that was ignored, or had a handler (a profiler's), is left alone.
//
// Threads::one handles the stops where they land; Threads::many blocks them
// in every thread and lets one thread of its own wait for them, so no
// worker can make a new temporary name while the names are removed.
void handle_stop_signals(Threads threads);

// lumacut-batch: last_words(context, reader_gone) runs on the thread that takes a stop
// signal, or meets standard output's reader gone, before the temporary
// files are removed and the process ends, so the batch can say how far it
// got. Jobs go on meanwhile; it may write a file through write_file.
// Threads::many only; set before the first stop. on_stop(nullptr, nullptr)
// returns only once no last words are being said (else never: the process
// is ending).
// `reader_gone`: the stop is standard output's reader gone, which ends a
// run silently.
void on_stop(void (*last_words)(void *context, bool reader_gone), void *context);

// Ends the process as SIGTERM would, from any thread, without waiting for
// it: the last words are said and the temporary files removed on the
// thread that takes stops. false where no such ending can be had (SIGTERM
// was ignored when the run started): the run goes on.
bool end_as_stopped();

// For a thread that has nothing left to do once end_as_stopped has
// begun: it waits for the process to end.
[[noreturn]] void wait_for_the_end();

// Standard output's reader has gone: ends the run as SIGPIPE ends cat,
// after removing the temporary files, unless SIGPIPE was ignored when the
// run started; then it returns and the write is a plain failure.
void broken_console_pipe();

} // namespace lumacut::os
