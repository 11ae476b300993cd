#include "files.hpp"
#include "os/cpus.hpp"
#include "os/identity.hpp"
#include "os/error.hpp"
#include "os/shortage.hpp"
#include "os/input.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace lumacut::os {
namespace {

#ifdef _WIN32
// The null device opens for reading without any set-up and is no regular file, which makes it the
// input that cannot be read again in the shortage test.
constexpr const char *kNullDevice = "NUL";
#else
constexpr const char *kNullDevice = "/dev/null";
#endif

// Hashes a name with a fixed third argument, so two results can differ only through the names' own
// bytes and lengths. The length is passed along, so a name needs no terminating zero.
std::uint64_t fold(std::string_view name)
{
	return folded_name_hash(name.data(), name.size(), 0xcbf29ce484222325u);
}

// Names a folder that ignores case takes for one must key alike; names
// that differ in more than case must not.
TEST(FoldedNames, CaseFoldsWhereFoldersIgnoreIt)
{
	const std::pair<std::string_view, std::string_view> alike[] = {
		{"SCAN.BMP", "scan.bmp"},
		{"\u00c9T\u00c9.csv", "\u00e9t\u00e9.csv"},     // Latin-1
		{"\u0178", "\u00ff"},                           // Y with diaeresis
		{"\u0141\u00d3D\u0179", "\u0142\u00f3d\u017a"}, // Latin Extended-A, both parities
		{"\u0394\u0395\u039b\u03a4\u0391", "\u03b4\u03b5\u03bb\u03c4\u03b1"},
		{"\u0401\u0416\u0418\u041a", "\u0451\u0436\u0438\u043a"},
		{"\uff33\uff23\uff21\uff2e", "\uff53\uff43\uff41\uff4e"}, // fullwidth
		{"\u0386\u0388\u038c\u038f", "\u03ac\u03ad\u03cc\u03ce"}, // Greek with tonos
		{"\u03c2", "\u03c3"},                           // final sigma
		{"\u0490\u0460\u04c1", "\u0491\u0461\u04c2"},    // Cyrillic beyond the basic letters
		{"\u0218\u01cd\u0243", "\u0219\u01ce\u0180"},    // Latin Extended-B
		{"\u1ebe", "\u1ebf"},                           // Vietnamese
		{"\u0531", "\u0561"},                           // Armenian
		{"\u2160\u24b6", "\u2170\u24d0"},               // Roman numeral, circled letter
		{"\u0131", "I"},                                // dotless i: its capital is I
	};
	for (const auto &[a, b] : alike)
		EXPECT_EQ(fold(a), fold(b)) << a;
	// These catch folding that goes too far. U+00D7 and U+00F7 lie 0x20 apart, just as the Latin-1
	// letter pairs do, so adding an offset across the block would join them. Folding to small
	// letters would join the Kelvin sign with k, while folding to capitals leaves it alone. The
	// rows of raw bytes check that malformed UTF-8 still counts byte by byte and in order.
	const std::pair<std::string_view, std::string_view> apart[] = {
		{"scan.bmp", "scan.bmq"},
		{"\u00d7", "\u00f7"},                   // the multiplication sign has no case
		{"\u65e5\u672c", "\u4e2d\u56fd"},       // scripts without case
		{"\xc3", "\xc3\xa3"},                  // a cut sequence counts as its byte
		{"\x80\x81", "\x81\x80"},
		{"a", "aa"},
		{"\u0130", "i"},      // dotted capital I has no small letter in such a folder
		{"\u0130", "\u0131"},
		{"\u212a", "k"},      // the Kelvin sign is its own capital
	};
	for (const auto &[a, b] : apart)
		EXPECT_NE(fold(a), fold(b)) << a;
}

// A job refused a descriptor may run again only where its input can be
// read again: a pipe's or a device's bytes are gone with the first run.
TEST(Shortages, SayWhetherTheInputCanBeReadAgain)
{
	test::TempDir dir;
	test::write_file(dir.file("in.bmp"), std::string("BM"));
	int err = 0;
	// Each path comes with the read_once value expected after it is opened: false for a regular
	// file, true for the null device.
	for (const auto &[path, once] : {std::pair{dir.file("in.bmp"), false}, {std::string(kNullDevice), true}}) {
		SCOPED_TRACE(path);
		// Starting from an empty record proves that what is met below was noted in this round and
		// is not left over from the one before.
		const Shortage before = take_shortage();
		EXPECT_FALSE(before.refused || before.read_once);
		const Handle h = open_input(path.c_str(), err);
		ASSERT_NE(h, kNoHandle);
		// Reports the refusal by its error number alone, so the test need not use up the process's
		// descriptors. Both rounds pass the same number, so the difference in read_once must come
		// from the input opened before it.
		note_refused(EMFILE);
		const Shortage met = take_shortage();
		EXPECT_TRUE(met.refused);
		EXPECT_EQ(met.read_once, once);
		const Shortage after = take_shortage();
		EXPECT_FALSE(after.refused || after.read_once) << "asking clears it";
		close_input(h);
	}
	// Only refused is checked here: a full disk must not mark the job as one to run again,
	// although it too is a failed system call.
	note_refused(ENOSPC);
	EXPECT_FALSE(take_shortage().refused) << "disk room is not waited for";
}

#ifndef _WIN32

// A folder with a file in it, held open as descriptor `fd`, and a link of
// the test's own, `via`, that reaches it through /dev/fd.
class DescriptorPaths : public testing::Test {
protected:
	void SetUp() override
	{
		if (!descriptor_paths_known())
			GTEST_SKIP() << "this kernel does not say (no openat2)";
		std::filesystem::create_directories(dir.file("folder"));
		test::write_file(dir.file("folder/file"), std::string("x"));
		folder = ::open(dir.file("folder").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(folder, 0);
		fd = std::to_string(folder);
		ASSERT_EQ(::symlink(("/dev/fd/" + fd).c_str(), dir.file("via").c_str()), 0);
	}
	void TearDown() override
	{
		if (folder >= 0)
			::close(folder);
	}
	test::TempDir dir;
	int folder = -1;
	std::string fd;
};

// Which paths lead through a descriptor link is the kernel's answer, by
// whatever name the link is reached: as the final name, as a folder on the
// way, through a link of the test's own, through a bound copy of the
// descriptor folder.
TEST_F(DescriptorPaths, AreThoseTheKernelReachesThroughProc)
{
	ASSERT_EQ(::symlink("folder/file", dir.file("plain-link").c_str()), 0);
	const std::pair<std::string, DescriptorPath> cases[] = {
		{"/dev/fd/" + fd, DescriptorPath::yes},
		{"/dev/fd/" + fd + "/file", DescriptorPath::yes},
		{"/dev/fd/" + fd + "/new.csv", DescriptorPath::yes},
		{"/proc/self/fd/" + fd + "/../p.csv", DescriptorPath::yes},
		{"/proc/thread-self/fd/" + fd + "/file", DescriptorPath::yes},
		{"/proc/self/cwd/x", DescriptorPath::yes},
		{"/dev/stdin", DescriptorPath::yes},
		{dir.file("via/file"), DescriptorPath::yes},
		{dir.file("folder/file"), DescriptorPath::no},
		{dir.file("plain-link"), DescriptorPath::no},
		{dir.file("folder/new.csv"), DescriptorPath::no},
		{dir.file("missing/new.csv"), DescriptorPath::no},
	};
	for (const auto &[path, expected] : cases) {
		SCOPED_TRACE(path);
		EXPECT_EQ(descriptor_path(path.c_str()), expected);
	}
	// In a mount namespace of this test's own, which goes with its process.
	std::filesystem::create_directories(dir.file("bound"));
	if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		::mount("/proc/self/fd", dir.file("bound").c_str(), nullptr, MS_BIND, nullptr) == 0) {
		EXPECT_EQ(descriptor_path((dir.file("bound") + "/" + fd + "/file").c_str()), DescriptorPath::yes);
		::umount2(dir.file("bound").c_str(), MNT_DETACH);
	}
}

// A job's keys make a barrier of each path through a descriptor link or a
// folder of /proc, and of no other, whatever the thread asked about
// before: the folders it has learned of are told apart by their text as
// well as by device and inode, so the same folder reached through /dev/fd
// after its plain name (or the other way round) is asked about again.
TEST_F(DescriptorPaths, MakeABarrierOfEachJobKeyWhateverCameBefore)
{
	// A number no descriptor has now: a job may find one there when it runs.
	const int spare = ::dup(folder);
	ASSERT_GE(spare, 0);
	::close(spare);
	const std::string closed = std::to_string(spare);
	const std::pair<std::string, bool> cases[] = {
		{dir.file("folder/file"), false},
		{"/dev/fd/" + fd + "/file", true},
		{dir.file("folder/new.csv"), false},
		{dir.file("via/new.csv"), true},
		{"/proc/self/fd/" + fd + "/file", true},
		{dir.file("folder/file"), false},
		{"/dev/fd/" + closed, true},
		{"/proc/self/fd/" + closed, true},
		{"/proc/mounts", true}, // a plain link, but one that /proc holds
	};
	for (int round = 0; round < 2; ++round)
		for (const auto &[path, barrier] : cases) {
			SCOPED_TRACE(path);
			EXPECT_EQ(name_keys(path.c_str()).barrier, barrier);
		}
}

// A file the run holds for itself is out of reach through a descriptor
// link, and only there: by a plain path it is any other file. Each test
// runs in a process of its own, so what is held here stays with this test.
TEST(HeldFiles, AreOutOfReachThroughDescriptorsOnly)
{
	if (!descriptor_paths_known())
		GTEST_SKIP() << "this kernel does not say (no openat2)";
	test::TempDir dir;
	const std::string list = dir.file("jobs.txt"), other = dir.file("other.txt");
	test::write_file(list, std::string("a\tb\tx\t0\n"));
	test::write_file(other, std::string("x"));
	// Both files are opened alike and only the first is held below, so the second shows that a
	// path through a descriptor is not enough by itself to be refused.
	const int held_fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC), other_fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
	int ends[2];
	ASSERT_EQ(::pipe(ends), 0);
	// Holds one regular file and one end of a pipe, since a pipe has no name in a folder and can
	// be known only by its identity.
	hold_file(held_fd);
	hold_file(ends[1]);
	// Dereferences the result unchecked, so it may be used only for paths that exist, as the two
	// files written above do.
	const auto id = [](const std::string &path) { return *file_identity(path.c_str()); };
	const std::string by_fd = "/dev/fd/" + std::to_string(held_fd);
	// The answer takes both the path and the identity. The four checks part them: a held file
	// through a descriptor is a yes for file and pipe, the same identity by its plain name is a
	// no, and a descriptor path to a file that is not held is a no.
	EXPECT_TRUE(names_held_file(by_fd.c_str(), id(list)));
	EXPECT_TRUE(names_held_file(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), *handle_identity(ends[1])));
	EXPECT_FALSE(names_held_file(list.c_str(), id(list))) << "the list by its own name is the user's file";
	EXPECT_FALSE(names_held_file(("/dev/fd/" + std::to_string(other_fd)).c_str(), id(other)));

	// Opening the input gives what a missing file gives, without waiting
	// for a writer of the held pipe.
	int err = 0;
	// The descriptor is open and valid at this point, so ENOENT comes from the hold and not from a
	// missing file.
	EXPECT_EQ(open_input(by_fd.c_str(), err), kNoHandle);
	EXPECT_EQ(err, ENOENT);
	EXPECT_EQ(open_input(("/dev/fd/" + std::to_string(ends[1])).c_str(), err), kNoHandle);
	EXPECT_EQ(err, ENOENT);
	// The same file opens by its own name while it is still held, so the hold does not get in the
	// way of a job that names the list itself.
	const Handle plain = open_input(list.c_str(), err);
	EXPECT_NE(plain, kNoHandle);
	close_input(plain);
	for (int fd : {held_fd, other_fd, ends[0], ends[1]})
		::close(fd);
}

using cgroup::Hierarchy;
using cgroup::kNoLimit;

// One text of a cpu.max file and the number of CPUs it should give; kNoLimit stands for a text
// that sets no usable limit.
struct QuotaText {
	const char *name;
	std::string_view text;
	unsigned cpus;
};

// The quota is divided by the period and rounded up, so 150000 over 100000 is 1.5 and gives 2, and
// 5000 over 100000 gives 1. A small quota therefore never yields zero CPUs.
TEST(CgroupText, CpuMaxIsItsQuotaInWholeCpusRoundedUp)
{
	// Text that breaks the format in any way gives kNoLimit, while a number that is merely too
	// large is held to kMaxCpus. The row with 18446744073709551615, the largest 64-bit value, also
	// guards the rounding: adding the period less one, 999, would wrap round to 998, and dividing
	// that by 1000 would give 0.
	const QuotaText cases[] = {
		{"no limit", "max 100000\n", kNoLimit},
		{"two periods", "200000 100000\n", 2},
		{"one and a half periods", "150000 100000\n", 2},
		{"below one period", "5000 100000\n", 1},
		{"without its line feed", "300000 100000", 3},
		{"other period", "250000 50000\n", 5},
		{"beyond the most threads", "18446744073709551615 1000\n", kMaxCpus},
		{"beyond 64 bits", "99999999999999999999999999 100000\n", kMaxCpus},
		{"empty", "", kNoLimit},
		{"no period", "200000\n", kNoLimit},
		{"zero period", "200000 0\n", kNoLimit},
		{"zero quota", "0 100000\n", kNoLimit},
		{"negative", "-1 100000\n", kNoLimit},
		{"not digits", "2e5 100000\n", kNoLimit},
		{"two spaces", "200000  100000\n", kNoLimit},
		{"a third field", "200000 100000 1\n", kNoLimit},
		{"max spelt otherwise", "MAX 100000\n", kNoLimit},
	};
	for (const QuotaText &c : cases)
		EXPECT_EQ(cgroup::cpu_max_quota(c.text), c.cpus) << c.name;
}

// The same arithmetic as for cpu.max, with the quota and the period coming from two files. "No
// limit" is a negative quota here instead of a word, and a text that is empty because its file
// could not be read counts as no limit too.
TEST(CgroupText, CfsPairIsItsQuotaInWholeCpusRoundedUp)
{
	struct Pair {
		const char *name;
		std::string_view quota, period;
		unsigned cpus;
	};
	const Pair cases[] = {
		{"no limit", "-1\n", "100000\n", kNoLimit},
		{"Docker's --cpus=1.5", "150000\n", "100000\n", 2},
		{"four", "400000\n", "100000\n", 4},
		{"below one period", "1000\n", "100000\n", 1},
		{"huge", "18446744073709551615\n", "1000\n", kMaxCpus},
		{"other negative", "-2\n", "100000\n", kNoLimit},
		{"zero period", "100000\n", "0\n", kNoLimit},
		{"garbage quota", "lots\n", "100000\n", kNoLimit},
		{"garbage period", "100000\n", "1e5\n", kNoLimit},
		{"unread", "", "", kNoLimit},
	};
	for (const Pair &c : cases)
		EXPECT_EQ(cgroup::cfs_quota(c.quota, c.period), c.cpus) << c.name;
}

// A line has the form number:controllers:path. The v2 hierarchy is the line with number 0 and no
// controllers; for v1 the list must hold cpu as a whole entry at any place, so "cpuacct,cpu"
// matches while cpuacct or cpuset alone does not. The path is what follows the second colon,
// further colons included, and must start with a slash. An empty result means the line is not the
// one wanted.
TEST(CgroupText, ProcCgroupLineNamesTheCgroupOfItsHierarchy)
{
	struct Line {
		std::string_view line;
		Hierarchy hierarchy;
		std::string_view path;
	};
	const Line cases[] = {
		{"0::/user.slice/session-2.scope", Hierarchy::v2, "/user.slice/session-2.scope"},
		{"0::/", Hierarchy::v2, "/"},
		{"0::/\n", Hierarchy::v2, "/"},
		{"1:name=systemd:/user.slice", Hierarchy::v2, ""},
		{"0::/", Hierarchy::v1_cpu, ""},
		{"4:cpu,cpuacct:/docker/4f1d", Hierarchy::v1_cpu, "/docker/4f1d"},
		{"1:cpu:/", Hierarchy::v1_cpu, "/"},
		{"7:cpuacct,cpu:/a", Hierarchy::v1_cpu, "/a"},
		{"2:cpuacct:/a", Hierarchy::v1_cpu, ""},
		{"3:cpuset:/a", Hierarchy::v1_cpu, ""},
		{"5:cpu:/with:colon", Hierarchy::v1_cpu, "/with:colon"},
		{"5:cpu:", Hierarchy::v1_cpu, ""},
		{"5:cpu:relative", Hierarchy::v1_cpu, ""},
		{"garbage", Hierarchy::v2, ""},
		{"", Hierarchy::v2, ""},
	};
	for (const Line &c : cases)
		EXPECT_EQ(cgroup::cgroup_path(c.line, c.hierarchy), c.path) << c.line;
}

// The fourth field of a mountinfo line is the part of the hierarchy that is mounted and the fifth
// is where. The folder is the mount point followed by what is left of the cgroup's path once that
// root is taken off: with root /docker/abc, the path /docker/abc/inner becomes
// /sys/fs/cgroup/inner.
TEST(CgroupText, MountinfoLinePlacesTheCgroupFolder)
{
	struct Mount {
		const char *name;
		std::string_view line;
		Hierarchy hierarchy;
		std::string_view path;
		std::string_view folder; // "" when the line does not place it
		// Zero, the default, goes with the rows whose folder is empty.
		std::size_t top = 0; // the mount point's length
	};
	const std::string_view v2_root = "42 32 0:39 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate";
	const std::string_view v2_docker = "1 0 0:26 /docker/abc /sys/fs/cgroup ro master:9 - cgroup2 cgroup2 rw";
	// The root must match in whole names, so /docker/abcdef is not below /docker/abc, and a path
	// that climbs above the root is refused. Escapes are octal: \040 is a space and \134 a
	// backslash, so the mount point of 22 characters in the line has the length 16 once decoded.
	// The file system type after the lone hyphen decides the hierarchy, not the source's name, and
	// the number of optional fields before that hyphen varies.
	const Mount cases[] = {
		{"whole hierarchy", v2_root, Hierarchy::v2, "/user.slice/a", "/sys/fs/cgroup/user.slice/a", 14},
		{"root cgroup", v2_root, Hierarchy::v2, "/", "/sys/fs/cgroup", 14},
		{"below a mount root", v2_docker, Hierarchy::v2, "/docker/abc/inner", "/sys/fs/cgroup/inner", 14},
		{"the mount root itself", v2_docker, Hierarchy::v2, "/docker/abc", "/sys/fs/cgroup", 14},
		{"a sibling's name that starts alike", v2_docker, Hierarchy::v2, "/docker/abcdef", ""},
		{"beside the mount root", v2_docker, Hierarchy::v2, "/docker/other", ""},
		{"above a namespace's root", v2_root, Hierarchy::v2, "/../x", ""},
		{"climbing out lower down", v2_root, Hierarchy::v2, "/a/../../x", ""},
		{"the other hierarchy", v2_root, Hierarchy::v1_cpu, "/a", ""},
		{"escaped mount point", "3 1 0:5 / /run/my\\040cgroup\\134s rw - cgroup2 none rw", Hierarchy::v2,
			"/a", "/run/my cgroup\\s/a", 16},
		{"escaped root", "3 1 0:5 /a\\040b /sys/fs/cgroup rw - cgroup2 none rw", Hierarchy::v2, "/a b/c",
			"/sys/fs/cgroup/c", 14},
		{"no optional fields", "3 1 0:5 / /cg rw - cgroup2 cgroup2 rw", Hierarchy::v2, "/a", "/cg/a", 3},
		{"mounted at /", "3 1 0:5 / / rw - cgroup2 cgroup2 rw", Hierarchy::v2, "/a", "/a", 1},
		{"v1 cpu with cpuacct",
			"33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw shared:5 - cgroup cgroup rw,cpu,cpuacct",
			Hierarchy::v1_cpu, "/docker/abc", "/sys/fs/cgroup/cpu,cpuacct/docker/abc", 26},
		{"v1 cpu alone", "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
			Hierarchy::v1_cpu, "/docker/abc", "/sys/fs/cgroup/cpu", 18},
		{"v1 cpuacct", "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct", Hierarchy::v1_cpu,
			"/a", ""},
		{"v1 cpuset", "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset", Hierarchy::v1_cpu,
			"/a", ""},
		{"v1 asked for v2", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu", Hierarchy::v2, "/a", ""},
		{"a cgroup-looking source", "36 32 0:33 / /mnt rw - tmpfs cgroup2 rw", Hierarchy::v2, "/a", ""},
		{"no separator", "36 32 0:33 / /sys/fs/cgroup rw cgroup2 cgroup2 rw", Hierarchy::v2, "/a", ""},
		{"cut short", "36 32 0:33 / /sys/fs/cgroup rw - cgroup2", Hierarchy::v2, "/a", ""},
		{"empty", "", Hierarchy::v2, "/", ""},
	};
	for (const Mount &c : cases) {
		// The buffer starts with other text and is read only when the length is above zero, so the
		// test asks nothing of its contents after a line that places no folder.
		char folder[4096] = "unchanged";
		const std::size_t top = cgroup::cgroup_folder(c.line, c.hierarchy, c.path, folder);
		EXPECT_EQ(top, c.top) << c.name;
		EXPECT_EQ(top > 0 ? std::string_view(folder) : "", c.folder) << c.name;
	}
}

TEST(CgroupText, AFolderTooLongForTheBufferIsNone)
{
	const std::string_view line = "42 32 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw";
	// Twenty bytes must hold the path and its terminating zero. "/sys/fs/cgroup/a" takes 16 and
	// one and fits, while "/sys/fs/cgroup/abcdef" takes 21 and does not. The last check passes 14
	// bytes for a path of exactly 14, which leaves no room for the zero. The result is then none,
	// not a shortened path, which would name a different cgroup.
	char folder[20];
	EXPECT_EQ(cgroup::cgroup_folder(line, Hierarchy::v2, "/a", folder), 14u);
	EXPECT_EQ(std::string_view(folder), "/sys/fs/cgroup/a");
	EXPECT_EQ(cgroup::cgroup_folder(line, Hierarchy::v2, "/abcdef", folder), 0u);
	EXPECT_EQ(cgroup::cgroup_folder(line, Hierarchy::v2, "/", std::span(folder, 14)), 0u);
}

// ---- the cgroup files of a process ----

// Files below a test's root folder: path and text.
using Tree = std::vector<std::pair<std::string, std::string>>;

// Writes the tree below a temporary folder and has cpu_quota read it as if that folder were the
// root of the file system. The paths inside mountinfo stay absolute: a mount at /sys/fs/cgroup and
// the cgroup /job lead to sys/fs/cgroup/job/cpu.max below the folder. An empty tree leaves a root
// without any files.
unsigned quota_of(const Tree &tree)
{
	test::TempDir root;
	for (const auto &[path, text] : tree) {
		std::filesystem::create_directories((root.path / path).parent_path());
		test::write_file(root.file(path), text);
	}
	return cgroup::cpu_quota(root.path.string().c_str());
}

// Ends in a line feed so that a row can place it after other mountinfo lines.
const std::string kV2Mount = "42 32 0:39 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";
// Lies at the same mount point as the cgroup mounts of some rows but is a tmpfs, so it has to be
// passed over on the way to the right line.
const std::string kTmpfsMount = "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n";

struct QuotaTree {
	const char *name;
	Tree tree;
	unsigned cpus;
};

TEST(CgroupQuota, IsTheTightestOfTheCgroupAndItsVisibleAncestors)
{
	// The result is the smallest quota on the way from the cgroup up to the mount point: 8 CPUs
	// with an ancestor's 3 give 3, and 1.5 below an ancestor's 6 gives 2. Many rows also plant
	// files of "100000 100000" in places that must not be read. Such a file would give 1, so
	// reading it by mistake changes the result. Where both hierarchies set a quota, 4 from v1 and
	// 2 from v2 give 2.
	const QuotaTree cases[] = {
		{"v2, the cgroup's own",
			{{"proc/self/cgroup", "0::/user.slice/job\n"}, {"proc/self/mountinfo", kV2Mount},
				{"sys/fs/cgroup/user.slice/job/cpu.max", "200000 100000\n"}},
			2},
		{"v2, an ancestor's lower",
			{{"proc/self/cgroup", "0::/user.slice/job\n"}, {"proc/self/mountinfo", kV2Mount},
				{"sys/fs/cgroup/user.slice/job/cpu.max", "800000 100000\n"},
				{"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"}},
			3},
		{"v2, the cgroup's lower than an ancestor's",
			{{"proc/self/cgroup", "0::/a/b/c\n"}, {"proc/self/mountinfo", kV2Mount},
				{"sys/fs/cgroup/a/b/c/cpu.max", "150000 100000\n"}, {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
				{"sys/fs/cgroup/a/cpu.max", "600000 100000\n"}},
			2},
		// A container's cgroup is the root of its mount: the folders that
		// name the host's path and those above the mount point are not it.
		{"v2 mounted from the container's cgroup",
			{{"proc/self/cgroup", "0::/docker/abc/inner\n"},
				{"proc/self/mountinfo", kTmpfsMount + "1 0 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
				{"sys/fs/cgroup/inner/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/cpu.max", "300000 100000\n"},
				{"sys/fs/cgroup/docker/abc/inner/cpu.max", "100000 100000\n"},
				{"sys/fs/cpu.max", "100000 100000\n"}},
			3},
		{"v2 at an escaped mount point, below one period",
			{{"proc/self/cgroup", "0::/job\n"},
				{"proc/self/mountinfo", "7 1 0:5 / /run/cgroup\\040two rw - cgroup2 cgroup2 rw"},
				{"run/cgroup two/job/cpu.max", "50000 100000\n"}},
			1},
		// Read in parts, the line's end would look like a mount of its own.
		{"v2 behind a mountinfo line longer than any path",
			{{"proc/self/cgroup", "0::/job\n"},
				{"proc/self/mountinfo",
					"5 1 0:3 / /" + std::string(20000, 'm') + " 0 0:1 / /decoy rw - cgroup2 cgroup2 rw\n" + kV2Mount},
				{"decoy/job/cpu.max", "100000 100000\n"}, {"sys/fs/cgroup/job/cpu.max", "200000 100000\n"}},
			2},
		{"v2, a cgroup outside the mount",
			{{"proc/self/cgroup", "0::/../elsewhere\n"}, {"proc/self/mountinfo", kV2Mount},
				{"sys/fs/elsewhere/cpu.max", "100000 100000\n"}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
			kNoLimit},
		{"v2 without a quota",
			{{"proc/self/cgroup", "0::/a/b\n"}, {"proc/self/mountinfo", kV2Mount},
				{"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
			kNoLimit},
		{"v2 quota garbage",
			{{"proc/self/cgroup", "0::/a\n"}, {"proc/self/mountinfo", kV2Mount},
				{"sys/fs/cgroup/a/cpu.max", "two CPUs, please\n"}},
			kNoLimit},
		{"mountinfo garbage",
			{{"proc/self/cgroup", "0::/a\n"}, {"proc/self/mountinfo", "nonsense\n\n- - -\ncgroup2 /sys/fs/cgroup\n"},
				{"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
			kNoLimit},
		{"cgroup file garbage",
			{{"proc/self/cgroup", "0:/a\n:\n"}, {"proc/self/mountinfo", kV2Mount},
				{"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
			kNoLimit},
		{"no files", {}, kNoLimit},
		{"v1 in Docker: cpu beside cpuacct, mounted from the container's cgroup",
			{{"proc/self/cgroup", "12:cpuset:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n"},
				{"proc/self/mountinfo",
					kTmpfsMount + "35 32 0:32 /docker/abc /sys/fs/cgroup/cpuset ro - cgroup cgroup rw,cpuset\n"
						"33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
				{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
				{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
			2},
		{"v1, an ancestor's lower, cpuacct alone is not cpu",
			{{"proc/self/cgroup", "3:cpuacct:/x\n2:cpu:/a/b\n"},
				{"proc/self/mountinfo",
					"34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
					"33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
				{"sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "-1\n"},
				{"sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"},
				{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000\n"},
				{"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
				{"sys/fs/cgroup/cpuacct/x/cpu.cfs_quota_us", "100000\n"},
				{"sys/fs/cgroup/cpuacct/x/cpu.cfs_period_us", "100000\n"}},
			3},
		{"v1 without a period",
			{{"proc/self/cgroup", "2:cpu:/a\n"},
				{"proc/self/mountinfo", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
				{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"}},
			kNoLimit},
		{"v1 and v2 both: the tighter",
			{{"proc/self/cgroup", "1:cpu:/\n0::/job\n"},
				{"proc/self/mountinfo",
					"33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
					"42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
				{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
				{"sys/fs/cgroup/unified/job/cpu.max", "200000 100000\n"}},
			2},
		{"v1 and v2 without a quota",
			{{"proc/self/cgroup", "1:cpu:/\n0::/\n"},
				{"proc/self/mountinfo",
					"33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
					"42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
				{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
			kNoLimit},
	};
	for (const QuotaTree &c : cases)
		EXPECT_EQ(quota_of(c.tree), c.cpus) << c.name;
}

#endif

} // namespace
} // namespace lumacut::os
