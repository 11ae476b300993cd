// CPUs on POSIX: the affinity mask, cut down to the cgroups' CPU quotas
// where Linux has them.
#include "os/cpus.hpp"
#include "os/input.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <unistd.h>

namespace lumacut::os {

namespace {

// The CPUs the affinity mask allows, 0 when it cannot be read. The kernel
// refuses (EINVAL) a set smaller than its own, which a machine with more
// than 1024 CPUs has, so the set grows until it fits.
unsigned affinity_cpus()
{
#ifdef CPU_ALLOC
	for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
		cpu_set_t *set = CPU_ALLOC(cpus);
		if (!set)
			return 0;
		const std::size_t size = CPU_ALLOC_SIZE(cpus);
		const bool read = ::sched_getaffinity(0, size, set) == 0;
		const int err = errno;
		const int count = read ? CPU_COUNT_S(size, set) : 0;
		CPU_FREE(set);
		if (read)
			return count > 0 ? static_cast<unsigned>(count) : 0;
		if (err != EINVAL)
			return 0;
	}
#endif
	return 0;
}

unsigned online_cpus()
{
	long n = ::sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? static_cast<unsigned>(n) : 0;
}

unsigned clamped(unsigned cpus)
{
	return cpus < 1 ? 1 : cpus > kMaxCpus ? kMaxCpus : cpus;
}

} // namespace

namespace cgroup {

namespace {

// The longest path Linux opens.
constexpr std::size_t kPathMax = 4096;

std::string_view without_line_feeds(std::string_view text)
{
	while (text.ends_with('\n'))
		text.remove_suffix(1);
	return text;
}

// Digits only. A number too large for 64 bits stays at the largest, which
// allows more than kMaxCpus CPUs as the number itself would.
bool whole_number(std::string_view text, std::uint64_t &n)
{
	if (text.empty())
		return false;
	n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		const auto digit = static_cast<std::uint64_t>(c - '0');
		n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
	}
	return true;
}

// A quota of CPU time per period as CPUs, rounded up: a quota below one
// period still runs one thread at a time. "max" and "-1", the texts for no
// quota, are no numbers; nor is a zero period or quota, which the kernel
// refuses.
unsigned quota_cpus(std::string_view quota_text, std::string_view period_text)
{
	std::uint64_t quota = 0, period = 0;
	if (!whole_number(quota_text, quota) || !whole_number(period_text, period) || period == 0)
		return kNoLimit;
	const std::uint64_t cpus = quota / period + (quota % period != 0);
	return cpus > kMaxCpus ? kMaxCpus : static_cast<unsigned>(cpus);
}

// Takes the text up to the next separator (all of it when there is none)
// out of `rest` into `field`; false when rest is empty.
bool next_field(std::string_view &rest, char separator, std::string_view &field)
{
	if (rest.empty())
		return false;
	const std::size_t end = rest.find(separator);
	field = rest.substr(0, end);
	rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
	return true;
}

// Whether a comma-separated list holds the item itself: "cpu" is in
// "cpu,cpuacct" but not in "cpuacct" or "cpuset".
bool lists(std::string_view list, std::string_view item)
{
	for (std::string_view each; next_field(list, ',', each);)
		if (each == item)
			return true;
	return false;
}

// The fields of a mountinfo line that place a cgroup hierarchy: "36 25 0:30
// /root /mount/point rw,relatime shared:1 - cgroup2 cgroup2 rw", where any
// number of optional fields come before the "-".
struct MountLine {
	std::string_view root; // the mount's root within the hierarchy
	std::string_view point;
	std::string_view type;
	std::string_view options; // the super block's
};

bool parse_mount_line(std::string_view line, MountLine &mount)
{
	std::string_view field, source;
	for (int skip = 0; skip < 3; ++skip)
		if (!next_field(line, ' ', field))
			return false;
	if (!next_field(line, ' ', mount.root) || !next_field(line, ' ', mount.point))
		return false;
	do {
		if (!next_field(line, ' ', field))
			return false;
	} while (field != "-");
	return next_field(line, ' ', mount.type) && next_field(line, ' ', source) &&
		next_field(line, ' ', mount.options);
}

bool mounts(const MountLine &mount, Hierarchy hierarchy)
{
	if (hierarchy == Hierarchy::v2)
		return mount.type == "cgroup2";
	return mount.type == "cgroup" && lists(without_line_feeds(mount.options), "cpu");
}

// Mountinfo writes a space, tab, line feed and backslash in a path as \040,
// \011, \012 and \134. The text and its NUL go to `out`; false when they do
// not fit.
bool unescape(std::string_view text, std::span<char> out, std::size_t &length)
{
	auto octal = [&](std::size_t at, char highest) { return text[at] >= '0' && text[at] <= highest; };
	if (out.empty())
		return false;
	length = 0;
	for (std::size_t i = 0; i < text.size(); ++i) {
		char c = text[i];
		if (c == '\\' && i + 3 < text.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
			c = static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
			i += 3;
		}
		if (length + 1 >= out.size())
			return false;
		out[length++] = c;
	}
	out[length] = '\0';
	return true;
}

// Whether a path takes a step up ("/../x").
bool climbs(std::string_view path)
{
	for (std::string_view step; next_field(path, '/', step);)
		if (step == "..")
			return true;
	return false;
}

// The part of a cgroup path below the mount's root ("" for the root
// itself); false when the path lies outside the mount, as a cgroup above the
// root of a cgroup namespace does ("/../x").
bool below_root(std::string_view root, std::string_view path, std::string_view &below)
{
	if (root.ends_with('/'))
		root.remove_suffix(1);
	if (!path.starts_with(root))
		return false;
	below = path.substr(root.size());
	if (!below.empty() && !below.starts_with('/'))
		return false; // "/docker/abcdef" is not below "/docker/abc"
	if (below == "/")
		below = {};
	return !climbs(below);
}

} // namespace

unsigned cpu_max_quota(std::string_view text)
{
	text = without_line_feeds(text);
	std::string_view quota;
	if (!next_field(text, ' ', quota))
		return kNoLimit;
	return quota_cpus(quota, text);
}

unsigned cfs_quota(std::string_view quota, std::string_view period)
{
	return quota_cpus(without_line_feeds(quota), without_line_feeds(period));
}

std::string_view cgroup_path(std::string_view line, Hierarchy hierarchy)
{
	std::string_view id, controllers;
	if (!next_field(line, ':', id) || !next_field(line, ':', controllers))
		return {};
	const std::string_view path = without_line_feeds(line);
	const bool ours = hierarchy == Hierarchy::v2 ? id == "0" && controllers.empty() : lists(controllers, "cpu");
	return ours && path.starts_with('/') ? path : std::string_view{};
}

std::size_t cgroup_folder(std::string_view line, Hierarchy hierarchy, std::string_view path,
	std::span<char> folder)
{
	MountLine mount;
	if (!parse_mount_line(line, mount) || !mounts(mount, hierarchy))
		return 0;
	char root_text[kPathMax];
	std::size_t root_length = 0, length = 0;
	std::string_view below;
	if (!unescape(mount.root, root_text, root_length) || !below_root({root_text, root_length}, path, below) ||
		!unescape(mount.point, folder, length) || length == 0)
		return 0;
	const std::size_t top = length;
	if (folder[0] == '/' && length == 1 && !below.empty())
		length = 0; // mounted at "/": the path is the folder
	if (length + below.size() >= folder.size())
		return 0;
	std::memcpy(folder.data() + length, below.data(), below.size());
	folder[length + below.size()] = '\0';
	return top;
}

} // namespace cgroup

unsigned usable_cpus()
{
	unsigned cpus = affinity_cpus();
	return clamped(cpus > 0 ? cpus : online_cpus());
}

} // namespace lumacut::os
