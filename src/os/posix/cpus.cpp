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

// The smaller of two quotas, either of which may be no limit.
unsigned tighter(unsigned a, unsigned b)
{
	if (a == kNoLimit || b == kNoLimit)
		return a == kNoLimit ? b : a;
	return a < b ? a : b;
}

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
	below.copy(folder.data() + length, below.size());
	folder[length + below.size()] = '\0';
	return top;
}

namespace {

// Hands each line of a file, without its line feed, to take(line) until
// take answers true. A line longer than the buffer (a mount point of
// thousands of characters) is passed over; a missing file has no lines.
template <typename Take>
void each_line(const char *path, Take take)
{
	int err = 0;
	const Handle h = open_input(path, err);
	if (h == kNoHandle)
		return;
	char text[16384];
	std::size_t have = 0;
	bool overlong = false; // the buffer starts inside a line too long for it
	for (bool taken = false; !taken;) {
		const std::size_t got = read_input(h, reinterpret_cast<std::uint8_t *>(text + have), sizeof text - have);
		const bool end = have + got < sizeof text;
		have += got;
		std::size_t start = 0;
		for (const void *feed; !taken && (feed = std::memchr(text + start, '\n', have - start));) {
			const auto at = static_cast<std::size_t>(static_cast<const char *>(feed) - text);
			taken = !overlong && take(std::string_view(text + start, at - start));
			overlong = false;
			start = at + 1;
		}
		if (end) {
			if (!taken && !overlong && start < have)
				take(std::string_view(text + start, have - start));
			break;
		}
		overlong = overlong || start == 0;
		have = start == 0 ? 0 : have - start;
		std::memmove(text, text + start, have);
	}
	close_input(h);
}

// A cgroup's folder below the root the files are looked up in, with room
// for a file name after it.
struct Folder {
	char text[kPathMax + 32];
	std::size_t length; // of the folder named now: the cgroup or an ancestor
	std::size_t top; // of the hierarchy's mount point
};

// A file of /proc/self below the root; false when the name does not fit.
bool proc_file(std::span<char> file, const char *root, const char *name)
{
	const int n = std::snprintf(file.data(), file.size(), "%s/proc/self/%s", root, name);
	return n >= 0 && static_cast<std::size_t>(n) < file.size();
}

// Where this process's cgroup in the hierarchy lies; false when the
// hierarchy is not mounted or the cgroup lies outside what is.
bool find_folder(const char *root, Hierarchy hierarchy, Folder &folder)
{
	char file[kPathMax];
	char path_text[kPathMax];
	std::size_t path_length = 0;
	if (!proc_file(file, root, "cgroup"))
		return false;
	each_line(file, [&](std::string_view line) {
		const std::string_view path = cgroup_path(line, hierarchy);
		if (path.empty() || path.size() >= sizeof path_text)
			return false;
		std::memcpy(path_text, path.data(), path.size());
		path_length = path.size();
		return true;
	});
	const std::size_t prefix = std::strlen(root);
	if (path_length == 0 || prefix >= kPathMax || !proc_file(file, root, "mountinfo"))
		return false;
	std::memcpy(folder.text, root, prefix);
	folder.top = 0;
	each_line(file, [&](std::string_view line) {
		const std::span<char> below(folder.text + prefix, kPathMax - prefix);
		const std::size_t top = cgroup_folder(line, hierarchy, {path_text, path_length}, below);
		if (top == 0)
			return false;
		folder.top = prefix + top;
		folder.length = prefix + std::strlen(below.data());
		return true;
	});
	return folder.top > 0;
}

// The text of a file in the folder named now, as much as fits in `text`;
// "" when the file is missing or longer (then it is no quota).
std::string_view folder_file(Folder &folder, const char *name, std::span<char> text)
{
	std::snprintf(folder.text + folder.length, sizeof folder.text - folder.length, "/%s", name);
	int err = 0;
	const Handle h = open_input(folder.text, err);
	folder.text[folder.length] = '\0';
	if (h == kNoHandle)
		return {};
	const std::size_t got = read_input(h, reinterpret_cast<std::uint8_t *>(text.data()), text.size());
	close_input(h);
	return got < text.size() ? std::string_view(text.data(), got) : std::string_view{};
}

// The quota the folder named now sets itself.
unsigned own_quota(Folder &folder, Hierarchy hierarchy)
{
	char quota[64], period[64];
	if (hierarchy == Hierarchy::v2)
		return cpu_max_quota(folder_file(folder, "cpu.max", quota));
	return cfs_quota(folder_file(folder, "cpu.cfs_quota_us", quota),
		folder_file(folder, "cpu.cfs_period_us", period));
}

// A cgroup runs within the quota of each ancestor too: the folders are
// read from the cgroup's up to the mount point's.
unsigned hierarchy_quota(const char *root, Hierarchy hierarchy)
{
	Folder folder;
	if (!find_folder(root, hierarchy, folder))
		return kNoLimit;
	unsigned quota = own_quota(folder, hierarchy);
	while (folder.length > folder.top) {
		std::size_t parent = folder.length - 1;
		while (parent > folder.top && folder.text[parent] != '/')
			--parent;
		folder.length = parent;
		folder.text[parent] = '\0';
		quota = tighter(quota, own_quota(folder, hierarchy));
	}
	return quota;
}

} // namespace

unsigned cpu_quota(const char *root)
{
	return tighter(hierarchy_quota(root, Hierarchy::v2), hierarchy_quota(root, Hierarchy::v1_cpu));
}

} // namespace cgroup

unsigned usable_cpus()
{
	// More threads than the quota allows only queue for it, each stalled
	// for the rest of a period once the quota is spent.
	unsigned cpus = affinity_cpus();
	if (cpus == 0)
		cpus = online_cpus();
	return clamped(cgroup::tighter(cpus, cgroup::cpu_quota("")));
}

} // namespace lumacut::os
