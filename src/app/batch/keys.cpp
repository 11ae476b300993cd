// A job's keys from its two paths: a usage line touches no file, /dev/null
// orders nothing, and an input read once makes a barrier.
#include "app/batch/keys.hpp"

#include "os/identity.hpp"

namespace lumacut {

namespace {

// A path's keys into `keys`; the null device adds none. Returns what the
// system edge found.
os::NameKeys add_keys(const char *path, std::uint64_t (&keys)[2], bool &barrier)
{
	const os::NameKeys k = os::name_keys(path);
	if (k.ignored)
		return k;
	barrier = barrier || k.barrier;
	keys[0] = k.name;
	keys[1] = k.identity;
	return k;
}

bool share(const std::uint64_t (&a)[2], const std::uint64_t (&b)[2])
{
	for (std::uint64_t x : a)
		for (std::uint64_t y : b)
			if (x != 0 && x == y)
				return true;
	return false;
}

} // namespace

JobKeys keys_of(const JobFields &fields)
{
	JobKeys keys;
	if (!fields.runnable())
		return keys; // a usage line touches no file
	const os::NameKeys input = add_keys(fields.field(0), keys.reads, keys.barrier);
	add_keys(fields.field(1), keys.writes, keys.barrier);
	// A job reading a pipe or device cannot run twice, so it runs alone,
	// where nothing another job holds can be what it lacks.
	keys.barrier = keys.barrier || input.read_once;
	return keys;
}

bool must_follow(const JobKeys &later, const JobKeys &earlier)
{
	return later.barrier || earlier.barrier || share(later.reads, earlier.writes) ||
		share(later.writes, earlier.writes) || share(later.writes, earlier.reads);
}

} // namespace lumacut
