// How many threads the process can usefully run.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lumacut::os {

// The most CPUs a count here reports: lumacut-batch runs at most this many
// threads.
inline constexpr unsigned kMaxCpus = 1024;

// The CPUs this process may really use: those its affinity allows, cut
// down to the CPU quotas of its cgroups; 1 to kMaxCpus. Reads the system
// on every call.
unsigned usable_cpus();

#ifndef _WIN32
// The texts of Linux's control groups that limit CPU time, open to the
// tests. A quota is a count of CPUs, rounded up; kNoLimit stands for no
// quota and for any text that is not one.
namespace cgroup {

inline constexpr unsigned kNoLimit = 0;

// The tightest quota of this process's cgroups in both hierarchies, its
// own and its ancestors' up to the mount's root, with proc/self/cgroup,
// proc/self/mountinfo and the cgroup folders looked up below the folder
// `root` ("" is the real root). Missing and unreadable files limit nothing.
unsigned cpu_quota(const char *root);

// A cgroup v2 cpu.max: "max 100000" or "200000 100000" (quota, period).
unsigned cpu_max_quota(std::string_view text);
// A cgroup v1 pair, cpu.cfs_quota_us ("-1" for none) and cpu.cfs_period_us.
unsigned cfs_quota(std::string_view quota, std::string_view period);

enum class Hierarchy { v2, v1_cpu };
// The cgroup path a line of /proc/self/cgroup gives for the hierarchy
// ("0::/a/b", "4:cpu,cpuacct:/a/b"), or "" when it is another's.
std::string_view cgroup_path(std::string_view line, Hierarchy hierarchy);
// Where a line of /proc/self/mountinfo shows the cgroup `path` of the
// hierarchy: the folder goes to `folder`, NUL-terminated, and the answer is
// the length of the mount point that starts it (no ancestor above that is
// visible). 0 when the line mounts something else or another part of the
// hierarchy, or the folder does not fit.
std::size_t cgroup_folder(std::string_view line, Hierarchy hierarchy, std::string_view path,
	std::span<char> folder);

} // namespace cgroup
#endif

} // namespace lumacut::os
