// Which jobs of a batch share a file: the keys of the bitmap a job reads
// and of the profile it writes, as the system edge finds them (its folder
// as the kernel opens it, its final name, its inode). Jobs that share a key
// where one of them writes run in job order; a false match only orders two
// jobs that could have run at once.
#pragma once

#include "app/batch/list.hpp"

#include <cstdint>

namespace lumacut {

struct JobKeys {
	std::uint64_t reads[2] = {};  // 0 for none
	std::uint64_t writes[2] = {};
	bool barrier = false; // a path that cannot be keyed: ordered against every job
};

JobKeys keys_of(const JobFields &fields);

// Whether `later` must wait for `earlier`: one writes a file the other
// reads or writes, or either is a barrier.
bool must_follow(const JobKeys &later, const JobKeys &earlier);

} // namespace lumacut
