// A stop's last words for lumacut-batch: on the thread that takes a stop
// signal (os/cleanup.hpp), every job that finished prints, then one line
// says how far the batch got, and the record says what never finished.
// They take two locks, each with a wait of a second at most, then keep them
// for good, as the process is ending: the scheduler's turn to print, then
// the batch's accounts; so no job counts as printed after the stop has
// said what printed.
#pragma once

namespace lumacut {

// For os::on_stop, with the Batch as the context.
void last_words(void *context, bool reader_gone);

} // namespace lumacut
