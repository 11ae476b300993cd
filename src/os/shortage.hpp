// Shortages a run meets at the system edge.
#pragma once

namespace lumacut::os {

// What this thread met at the system edge since it last asked; asking
// clears it. lumacut-batch runs a job that was refused a descriptor again
// once another job has given its descriptors back, unless its input could
// be read only once.
struct Shortage {
	// A descriptor was refused (EMFILE, ENFILE) for a failure it reported.
	bool refused = false;
	// The input opened was a pipe, FIFO or device, whose bytes a run takes
	// away.
	bool read_once = false;
};
Shortage take_shortage();
// Whether an error number says no descriptor was to be had.
bool is_descriptor_shortage(int err);
// Notes a shortage in a failure the system edge reports.
void note_refused(int err);
// Notes an input whose bytes cannot be read a second time.
void note_read_once();

} // namespace lumacut::os
