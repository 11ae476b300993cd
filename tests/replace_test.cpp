// The profile write at the system edge, with its system calls made to fail
// on demand: each failure leaves the old profile (or writes in place, where
// a plain write would still work) and never a temporary file.
#include "console/output.hpp"
#include "files.hpp"
#include "os/posix/calls.hpp"
#include "os/cleanup.hpp"
#include "os/identity.hpp"
#include "profile/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumacut {
namespace {

using os::system_calls;

ino_t inode_of(const std::string &path)
{
	struct stat st {};
	return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What the faked calls saw, in order.
std::vector<std::string> calls_seen;

class Replace : public testing::Test {
protected:
	test::TempDir dir;
	std::string target = dir.file("line.csv");
	const std::vector<std::uint8_t> values = std::vector<std::uint8_t>(40000, 7);
	std::string profile = format_profile(values);

	void SetUp() override
	{
		calls_seen.clear();
		test::write_file(target, std::string("old\r\n"));
	}
	void TearDown() override { system_calls = os::kSystemCalls; }
	void stop_through_dangling_link(bool deep);

	// Runs the write; the message it printed, "" when it succeeded.
	std::string write(const std::string &path)
	{
		Output out;
		const bool ok = write_profile(path.c_str(), values, out);
		EXPECT_EQ(ok, out.text().empty()) << out.text();
		return std::string(out.text());
	}
};

// The gate is the kernel's answer to a plain write; when it refuses (a
// protected link or file in a sticky folder, a lease, a permission), nothing
// is created, linked or renamed.
TEST_F(Replace, RefusedGateTouchesNothing)
{
	for (const std::string &path : {target, dir.file("new.csv")}) {
		SCOPED_TRACE(path);
		system_calls.open = [](const char *, int, mode_t) { return errno = EACCES, -1; };
		system_calls.openat = [](int, const char *, int, mode_t) {
			calls_seen.push_back("openat");
			return errno = EACCES, -1;
		};
		system_calls.linkat = [](int, const char *, int, const char *, int) {
			calls_seen.push_back("linkat");
			return errno = EACCES, -1;
		};
		system_calls.renameat = [](int, const char *, int, const char *) {
			calls_seen.push_back("renameat");
			return errno = EACCES, -1;
		};
		if (path == target) {
			EXPECT_EQ(write(path), "cannot create profile file [" + path + "]: Permission denied\n");
			EXPECT_TRUE(calls_seen.empty()) << calls_seen.front();
			EXPECT_EQ(test::read_file(target), "old\r\n");
		} else {
			// A new name needs no gate: the folder itself refuses the file.
			EXPECT_EQ(write(path), "cannot create profile file [" + path + "]: Permission denied\n");
			EXPECT_FALSE(std::filesystem::exists(path));
		}
		EXPECT_FALSE(test::temporaries_left(dir.path));
		calls_seen.clear();
	}
}

// Interrupted and short writes are carried on; a failed write, close, link
// or rename keeps the old profile and leaves no temporary file, with a
// message that says which it was. Where only the rename or the link is
// refused, the profile is written in place instead, as a plain write would.
struct StepFault {
	const char *name;
	void (*inject)();
	std::string message; // "" when the write succeeds
	bool in_place = false;
	// A named temporary file replaces an existing one by a rename alone.
	bool unnamed_only = false;
};

int failures_left = 0;

std::vector<StepFault> step_faults()
{
	return {
		{"write_interrupted", [] {
			 failures_left = 3;
			 system_calls.write = [](int fd, const void *b, std::size_t n) -> ssize_t {
				 return failures_left-- > 0 ? (errno = EINTR, -1) : ::write(fd, b, n);
			 };
		 },
			""},
		{"write_short", [] {
			 system_calls.write = [](int fd, const void *b, std::size_t n) {
				 return ::write(fd, b, n > 100 ? n / 3 : n);
			 };
		 },
			""},
		{"write_no_space", [] {
			 failures_left = 1;
			 system_calls.write = [](int fd, const void *b, std::size_t n) -> ssize_t {
				 return failures_left-- > 0 ? ::write(fd, b, n) : (errno = ENOSPC, -1);
			 };
		 },
			"cannot write profile file [{p}]: No space left on device\n"},
		{"write_io_error", [] {
			 system_calls.write = [](int, const void *, std::size_t) -> ssize_t { return errno = EIO, -1; };
		 },
			"cannot write profile file [{p}]: Input/output error\n"},
		{"close_io_error", [] {
			 system_calls.close = [](int fd) { return ::close(fd), errno = EIO, -1; };
		 },
			"cannot write profile file [{p}]: Input/output error\n"},
		{"link_refused", [] {
			 system_calls.linkat = [](int, const char *, int, const char *, int) { return errno = EPERM, -1; };
		 },
			"", true, true},
		{"link_no_space", [] {
			 system_calls.linkat = [](int, const char *, int, const char *, int) { return errno = ENOSPC, -1; };
		 },
			"cannot write profile file [{p}]: No space left on device\n", false, true},
		{"rename_refused", [] {
			 system_calls.renameat = [](int, const char *, int, const char *) { return errno = EPERM, -1; };
		 },
			"", true},
		{"rename_io_error", [] {
			 system_calls.renameat = [](int, const char *, int, const char *) { return errno = EIO, -1; };
		 },
			"cannot write profile file [{p}]: Input/output error\n"},
		{"owner_not_carried", [] {
			 system_calls.fchown = [](int, uid_t, gid_t) { return errno = EPERM, -1; };
			 // Only a differing owner is set: make the old file another's.
		 },
			"", true},
		// An idmapped mount whose map lacks the writer's own ids.
		{"temporary_file_unmappable", [] {
			 system_calls.openat = [](int dir, const char *path, int flags, mode_t mode) {
				 if ((flags & O_TMPFILE) == O_TMPFILE || std::strncmp(path, ".lumacut-", 9) == 0)
					 return errno = EOVERFLOW, -1;
				 return ::openat(dir, path, flags, mode);
			 };
		 },
			"", true},
		{"mode_not_carried", [] {
			 system_calls.fchmod = [](int, mode_t) { return errno = EPERM, -1; };
		 },
			"", true},
	};
}

std::string with_path(std::string text, const std::string &path)
{
	if (std::size_t at = text.find("{p}"); at != std::string::npos)
		text.replace(at, 3, path);
	return text;
}

void PrintTo(const StepFault &f, std::ostream *os)
{
	*os << f.name;
}

class ReplaceSteps : public Replace, public testing::WithParamInterface<std::tuple<StepFault, bool>> {};

TEST_P(ReplaceSteps, KeepTheOldProfileOrWriteInPlace)
{
	const auto &[fault, named] = GetParam();
	// The old file differs from a new one in its mode, so carrying the
	// attributes over calls fchmod; in its owner too where the tests may
	// give it one.
	::chmod(target.c_str(), 0604);
	if (::geteuid() == 0)
		::chown(target.c_str(), 65534, 65534);
	if (named) {
		// A file system without unnamed temporary files.
		system_calls.openat = [](int dir, const char *path, int flags, mode_t mode) {
			if ((flags & O_TMPFILE) == O_TMPFILE)
				return errno = EOPNOTSUPP, -1;
			return ::openat(dir, path, flags, mode);
		};
	}
	if (std::string(fault.name) == "owner_not_carried" && ::geteuid() != 0)
		GTEST_SKIP() << "giving the old file another owner needs root";
	const ino_t before = inode_of(target);
	fault.inject();
	const std::string message = write(target);
	system_calls = os::kSystemCalls;
	EXPECT_EQ(message, with_path(fault.message, target));
	EXPECT_EQ(test::read_file(target), fault.message.empty() ? profile : "old\r\n");
	if (fault.in_place) {
		EXPECT_EQ(inode_of(target), before) << "written in place";
	}
	EXPECT_FALSE(test::temporaries_left(dir.path));
	struct stat st {};
	::stat(target.c_str(), &st);
	EXPECT_EQ(st.st_mode & 07777, 0604u) << "the mode is kept either way";
}

// Each fault with and without unnamed temporary files, where it applies.
std::vector<std::tuple<StepFault, bool>> fault_cases()
{
	std::vector<std::tuple<StepFault, bool>> cases;
	for (const StepFault &fault : step_faults())
		for (bool named : {false, true})
			if (!named || !fault.unnamed_only)
				cases.emplace_back(fault, named);
	return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, ReplaceSteps, testing::ValuesIn(fault_cases()),
	[](const auto &info) {
		return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_named" : "_unnamed");
	});

// The same faults on a profile that does not exist yet: nothing is left.
TEST_F(Replace, FailedNewProfileLeavesNothing)
{
	const std::string fresh = dir.file("fresh.csv");
	for (const StepFault &fault : step_faults()) {
		const std::string name = fault.name;
		if (name != "write_no_space" && name != "write_io_error" && name != "close_io_error" &&
			name != "link_no_space")
			continue;
		SCOPED_TRACE(fault.name);
		fault.inject();
		const std::string message = write(fresh);
		system_calls = os::kSystemCalls;
		EXPECT_EQ(message.substr(0, 26), "cannot write profile file ");
		EXPECT_FALSE(std::filesystem::exists(fresh));
		EXPECT_FALSE(test::temporaries_left(dir.path));
	}
}

// A kernel or a sandbox that refuses to link a file through its descriptor
// (older kernels to a process without privilege, with ENOENT; a filter, with
// anything): the temporary file is linked through /proc instead, and the
// refusal is met once a run, not once a profile. Each refusal runs in a
// child of its own, as a run of its own.
TEST_F(Replace, LinkThroughDescriptorRefusedUsesProc)
{
	static int refusal;
	const std::string fresh = dir.file("fresh.csv"), other = dir.file("other.csv"), calls = dir.file("calls");
	for (int err : {ENOENT, EPERM, EINVAL}) {
		SCOPED_TRACE(std::strerror(err));
		test::write_file(target, std::string("old\r\n"));
		const ino_t old = inode_of(target);
		refusal = err;
		const pid_t pid = ::fork();
		if (pid == 0) {
			system_calls.linkat = [](int from_dir, const char *from, int to_dir, const char *to, int flags) {
				if (flags & AT_EMPTY_PATH) {
					calls_seen.push_back("by descriptor");
					return errno = refusal, -1;
				}
				calls_seen.push_back(from);
				return ::linkat(from_dir, from, to_dir, to, flags);
			};
			for (const std::string &path : {fresh, other, target}) {
				Output out;
				if (!write_profile(path.c_str(), values, out))
					::_exit(1);
			}
			std::string seen;
			for (const std::string &call : calls_seen)
				seen += call.substr(0, 14) + "\n";
			test::write_file(calls, seen);
			::_exit(0);
		}
		int status = -1;
		::waitpid(pid, &status, 0);
		EXPECT_EQ(status, 0);
		for (const std::string &path : {fresh, other, target})
			EXPECT_EQ(test::read_file(path), profile) << path;
		EXPECT_NE(inode_of(target), old) << "replaced whole, not written in place";
		EXPECT_EQ(test::read_file(calls), "by descriptor\n/proc/self/fd/\n/proc/self/fd/\n/proc/self/fd/\n")
			<< "asked once, then through /proc";
		std::filesystem::remove(fresh);
		std::filesystem::remove(other);
		std::filesystem::remove(calls);
		EXPECT_FALSE(test::temporaries_left(dir.path));
	}
}

// In place, the file is locked before it is written over, and cut to the
// new length only once the new bytes are all there, so two runs on one
// hard-linked profile leave one whole profile, and a failure mid-way can
// put the old bytes back.
TEST_F(Replace, InPlaceLocksThenWritesThenCuts)
{
	test::write_file(target, std::string(profile.size() * 2, 'o')); // longer than the new profile: it is cut
	const std::string second = dir.file("second.csv");
	std::filesystem::create_hard_link(target, second);
	system_calls.lock = [](int fd, int command, struct flock *range) {
		calls_seen.push_back(command == F_OFD_SETLK && range->l_type == F_WRLCK ? "lock" : "lock?");
		return ::fcntl(fd, command, range);
	};
	system_calls.ftruncate = [](int fd, off_t size) {
		calls_seen.push_back("truncate");
		return ::ftruncate(fd, size);
	};
	system_calls.write = [](int fd, const void *b, std::size_t n) {
		if (calls_seen.empty() || calls_seen.back() != "write")
			calls_seen.push_back("write");
		return ::write(fd, b, n);
	};
	EXPECT_EQ(write(second), "");
	EXPECT_EQ(calls_seen, (std::vector<std::string>{"lock", "write", "truncate"}));
	EXPECT_EQ(test::read_file(target), profile);
}

// The byte another run of this tool locks, as it locks it.
struct flock run_lock()
{
	struct flock range {};
	range.l_type = F_WRLCK;
	range.l_whence = SEEK_SET;
	range.l_start = off_t{1} << 62;
	range.l_len = 1;
	return range;
}

int other_run = -1;
std::string watched;

// Another run holds its lock: this one waits for it, and only then empties
// the file. The other run lets go when this one starts to wait.
TEST_F(Replace, InPlaceWaitsForAnotherRun)
{
	const std::string second = dir.file("second.csv");
	std::filesystem::create_hard_link(target, second);
	other_run = ::open(target.c_str(), O_RDWR);
	struct flock range = run_lock();
	ASSERT_EQ(::fcntl(other_run, F_OFD_SETLK, &range), 0);
	system_calls.lock = [](int fd, int command, struct flock *r) {
		if (command == F_OFD_SETLKW) {
			calls_seen.push_back(test::read_file(watched).value_or("?") == "old\r\n" ? "waits before emptying" : "emptied");
			::close(other_run);
		}
		return ::fcntl(fd, command, r);
	};
	watched = target;
	EXPECT_EQ(write(second), "");
	EXPECT_EQ(calls_seen, (std::vector<std::string>{"waits before emptying"}));
	EXPECT_EQ(test::read_file(target), profile);
}

// A lock of another program never delays the write, as it never delays a
// plain one: an flock, a whole-file record lock. Each is held while the
// run writes, so a run that waited would never end.
TEST_F(Replace, ForeignLocksDelayNothing)
{
	const std::string second = dir.file("second.csv");
	std::filesystem::create_hard_link(target, second);
	for (bool record : {false, true}) {
		SCOPED_TRACE(record ? "whole-file record lock" : "flock");
		test::write_file(target, std::string("old\r\n"));
		const int other = ::open(target.c_str(), O_RDWR);
		struct flock whole {};
		whole.l_type = F_WRLCK;
		whole.l_whence = SEEK_SET;
		ASSERT_EQ(record ? ::fcntl(other, F_OFD_SETLK, &whole) : ::flock(other, LOCK_SH), 0);
		EXPECT_EQ(write(second), "");
		EXPECT_EQ(test::read_file(target), profile);
		::close(other);
	}
}

int opens = 0;

// A profile path that names standard output's regular file is opened once,
// as a plain write would open it, and then follows the report through
// standard output: refused, it fails (a batch runs the job again); it is
// never opened a second time to be written from its start.
TEST_F(Replace, StandardOutputsFileIsOpenedOnce)
{
	const std::optional<os::FileId> console_file = os::file_identity(target.c_str());
	os::Console console;
	console.identity = console_file;
	opens = 0;
	system_calls.open = [](const char *path, int flags, mode_t mode) {
		return ++opens == 1 ? (errno = EMFILE, -1) : ::open(path, flags, mode);
	};
	for (const std::string &expected : {"cannot create profile file [" + target + "]: Too many open files\n", profile}) {
		Output out;
		const bool ok = write_profile(ProfileTarget{target.c_str(), std::nullopt, &console}, values, out);
		EXPECT_EQ(ok, expected == profile);
		EXPECT_EQ(out.text(), expected);
		EXPECT_EQ(test::read_file(target), "old\r\n");
	}
	EXPECT_EQ(opens, 2) << "one open a run";
}

// A stop signal while a profile is written through a link whose target
// does not exist: the target the write created goes with the run, or the
// profile is whole in it; never an empty or half file. The signal is
// raised by the write itself, in a child that handles stops as lumacut
// does.
// In a folder deeper than a path may say, where the kernel cannot name the
// created target, too.
TEST_F(Replace, StopThroughADanglingLinkLeavesNoFileOrAWholeOne)
{
	for (bool deep : {false, true})
		stop_through_dangling_link(deep);
}

void Replace::stop_through_dangling_link(bool deep)
{
	SCOPED_TRACE(deep ? "deeper than a path" : "short path");
	int at = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY);
	for (std::size_t length = dir.path.string().size(); deep && length < 4200; length += 201) {
		const std::string level(200, static_cast<char>('a' + length % 26));
		ASSERT_EQ(::mkdirat(at, level.c_str(), 0700), 0);
		const int next = ::openat(at, level.c_str(), O_PATH | O_DIRECTORY);
		::close(at);
		at = next;
	}
	ASSERT_EQ(::symlinkat("made.csv", at, "link.csv"), 0);
	const pid_t pid = ::fork();
	if (pid == 0) {
		if (::fchdir(at) != 0)
			::_exit(2);
		os::handle_stop_signals(os::Threads::one);
		// The stop comes as the file is locked, or failing that, written.
		system_calls.lock = [](int fd, int command, struct flock *range) {
			::raise(SIGTERM);
			return ::fcntl(fd, command, range);
		};
		system_calls.write = [](int fd, const void *b, std::size_t n) -> ssize_t {
			::raise(SIGTERM);
			return ::write(fd, b, n > 100 ? n / 2 : n);
		};
		Output out;
		write_profile("link.csv", values, out);
		::_exit(0);
	}
	int status = 0;
	::waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
	struct stat st {};
	const bool left = ::fstatat(at, "made.csv", &st, 0) == 0;
	EXPECT_TRUE(!left || static_cast<std::size_t>(st.st_size) == profile.size()) << st.st_size << " bytes";
	const int listing = ::openat(at, ".", O_RDONLY | O_DIRECTORY);
	DIR *folder = ::fdopendir(listing);
	ASSERT_NE(folder, nullptr);
	while (const dirent *entry = ::readdir(folder))
		EXPECT_FALSE(std::string(entry->d_name).starts_with(".lumacut-")) << entry->d_name;
	::closedir(folder);
	::close(at);
}

// The gate asks as a plain write asks, O_CREAT without O_TRUNC, for a file
// that exists too: the kernel's checks of files in sticky folders
// (fs.protected_regular, fs.protected_fifos) apply only to such opens.
TEST_F(Replace, GateOpensAsAPlainWriteDoes)
{
	static int flags_seen;
	flags_seen = 0;
	system_calls.open = [](const char *path, int flags, mode_t mode) {
		flags_seen = flags;
		return ::open(path, flags, mode);
	};
	EXPECT_EQ(write(target), "");
	EXPECT_EQ(flags_seen & (O_ACCMODE | O_CREAT | O_TRUNC), O_WRONLY | O_CREAT);
}

// A new name where no temporary file can be made, for want of anything
// but room: the plain create makes it.
TEST_F(Replace, NewProfileWithoutATemporaryFileIsCreatedPlainly)
{
	const std::string fresh = dir.file("fresh.csv");
	system_calls.openat = [](int dir, const char *path, int flags, mode_t mode) {
		if ((flags & O_TMPFILE) == O_TMPFILE || std::strncmp(path, ".lumacut-", 9) == 0)
			return errno = EOVERFLOW, -1;
		return ::openat(dir, path, flags, mode);
	};
	EXPECT_EQ(write(fresh), "");
	EXPECT_EQ(test::read_file(fresh), profile);
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// ---- in place: the old profile until the new one is whole ----

// A profile written in place (here: one with a second link) that fails
// part-way gets its old bytes back, whatever the failure; only where they
// could not be kept or put back does the message say the file is now
// incomplete, in other words than the one that says the old file stayed.
struct InPlaceFault {
	const char *name;
	int fail_from, fail_to; // the write calls that fail, counted from 1
	int err;
	bool old_unreadable = false;
	std::string message;
};

int write_calls = 0;
InPlaceFault in_place_fault;

void PrintTo(const InPlaceFault &f, std::ostream *os)
{
	*os << f.name;
}

class InPlaceFaults : public Replace, public testing::WithParamInterface<InPlaceFault> {};

TEST_P(InPlaceFaults, OldBytesComeBackOrTheMessageSaysSo)
{
	in_place_fault = GetParam();
	write_calls = 0;
	// Longer than the first block the new profile writes, so a failure
	// after it has written over part of the old bytes.
	std::string old;
	for (int i = 0; i < 20000; ++i)
		old += std::to_string(i % 256) + " \r\n";
	test::write_file(target, old);
	const std::string second = dir.file("second.csv");
	std::filesystem::create_hard_link(target, second);
	system_calls.write = [](int fd, const void *b, std::size_t n) -> ssize_t {
		++write_calls;
		if (write_calls >= in_place_fault.fail_from && write_calls <= in_place_fault.fail_to)
			return errno = in_place_fault.err, -1;
		return ::write(fd, b, n);
	};
	if (in_place_fault.old_unreadable)
		system_calls.open = [](const char *path, int flags, mode_t mode) {
			return (flags & O_ACCMODE) == O_RDONLY ? (errno = EACCES, -1) : ::open(path, flags, mode);
		};
	const ino_t before = inode_of(target);
	const std::string message = write(second);
	system_calls = os::kSystemCalls;
	EXPECT_EQ(message, with_path(in_place_fault.message, second));
	EXPECT_EQ(inode_of(target), before);
	if (in_place_fault.message.find("incomplete") == std::string::npos)
		EXPECT_EQ(test::read_file(target), old);
	else
		EXPECT_NE(test::read_file(target), old);
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

INSTANTIATE_TEST_SUITE_P(Faults, InPlaceFaults,
	testing::Values(InPlaceFault{"no_space", 2, 2, ENOSPC, false,
				"cannot write profile file [{p}]: No space left on device\n"},
		InPlaceFault{"file_too_large", 3, 3, EFBIG, false, "cannot write profile file [{p}]: File too large\n"},
		InPlaceFault{"io_error", 2, 2, EIO, false, "cannot write profile file [{p}]: Input/output error\n"},
		InPlaceFault{"failing_before_any_byte", 1, 1, ENOSPC, true,
			"cannot write profile file [{p}]: No space left on device\n"},
		InPlaceFault{"old_unreadable", 2, 2, ENOSPC, true,
			"cannot write profile file [{p}]: No space left on device: the file is now incomplete\n"},
		InPlaceFault{"put_back_fails", 2, 1000, EIO, false,
			"cannot write profile file [{p}]: Input/output error: the file is now incomplete\n"}),
	[](const auto &info) { return std::string(info.param.name); });

// The edges of writing in place (a profile with a second link): a cut
// that fails after it has cut (btrfs out of room) gets every old byte
// back; a file that became append-only takes the longer new profile with
// no cut; a clone of the old bytes refused for room, and a profile past the
// file-size limit where the old bytes could not be kept, leave the file
// untouched.
struct InPlaceEdge {
	const char *name;
	void (*inject)();
	bool longer_old; // the old profile longer than the new one
	std::string message;
	bool becomes_new;
};

int cuts = 0;

std::vector<InPlaceEdge> in_place_edges()
{
	return {
		{"cut_fails_after_cutting", [] {
			 system_calls.ftruncate = [](int fd, off_t size) {
				 ::ftruncate(fd, size);
				 return cuts++ == 0 ? (errno = ENOSPC, -1) : 0;
			 };
		 },
			true, "cannot write profile file [{p}]: No space left on device\n", false},
		{"append_only_meanwhile", [] {
			 system_calls.ftruncate = [](int, off_t) { return errno = EPERM, -1; };
		 },
			false, "", true},
		{"clone_refused_for_room", [] {
			 system_calls.clone = [](int, int) { return errno = ENOSPC, -1; };
			 system_calls.write = [](int, const void *, std::size_t) -> ssize_t { return errno = EIO, -1; };
		 },
			true, "cannot write profile file [{p}]: No space left on device\n", false},
		{"past_the_size_limit_with_nothing_kept", [] {
			 system_calls.open = [](const char *path, int flags, mode_t mode) {
				 return (flags & O_ACCMODE) == O_RDONLY ? (errno = EACCES, -1) : ::open(path, flags, mode);
			 };
			 const struct rlimit limit{100000, RLIM_INFINITY};
			 ::setrlimit(RLIMIT_FSIZE, &limit);
		 },
			false, "cannot write profile file [{p}]: File too large\n", false},
	};
}

void PrintTo(const InPlaceEdge &e, std::ostream *os)
{
	*os << e.name;
}

class InPlaceEdges : public Replace, public testing::WithParamInterface<InPlaceEdge> {};

TEST_P(InPlaceEdges, LeaveTheOldProfileOrTheWholeNewOne)
{
	const InPlaceEdge &edge = GetParam();
	const std::string old = edge.longer_old ? std::string(profile.size() * 2, 'o') : std::string("old\r\n");
	test::write_file(target, old);
	const std::string second = dir.file("second.csv");
	std::filesystem::create_hard_link(target, second);
	// In a child: a file-size limit stays with the process that sets it.
	const pid_t pid = ::fork();
	if (pid == 0) {
		cuts = 0;
		edge.inject();
		Output out;
		write_profile(second.c_str(), values, out);
		const std::string said(out.text());
		::_exit(said == with_path(edge.message, second) ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the message differs: " << status;
	const std::optional<std::string> left = test::read_file(target);
	EXPECT_TRUE(left == (edge.becomes_new ? profile : old)) << "left " << (left ? left->size() : 0) << " bytes";
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

INSTANTIATE_TEST_SUITE_P(Edges, InPlaceEdges, testing::ValuesIn(in_place_edges()),
	[](const auto &info) { return std::string(info.param.name); });

// Where another program's record lock covers the byte runs of this tool
// lock, the runs still exclude each other, through flock: this one waits
// for the other run's flock before it writes a byte.
TEST_F(Replace, InPlaceUnderAForeignLockWaitsForAnotherRun)
{
	const std::string second = dir.file("second.csv");
	std::filesystem::create_hard_link(target, second);
	const int foreign = ::open(target.c_str(), O_RDWR);
	struct flock whole {};
	whole.l_type = F_WRLCK;
	whole.l_whence = SEEK_SET;
	ASSERT_EQ(::fcntl(foreign, F_OFD_SETLK, &whole), 0);
	other_run = ::open(target.c_str(), O_RDWR);
	ASSERT_EQ(::flock(other_run, LOCK_EX), 0);
	watched = target;
	system_calls.flock = [](int fd, int operation) {
		if (operation == LOCK_EX) {
			calls_seen.push_back(test::read_file(watched).value_or("?") == "old\r\n" ? "waits before writing" : "wrote");
			::close(other_run);
		}
		return ::flock(fd, operation);
	};
	EXPECT_EQ(write(second), "");
	EXPECT_EQ(calls_seen, (std::vector<std::string>{"waits before writing"}));
	EXPECT_EQ(test::read_file(target), profile);
	::close(foreign);
}

// A job-control stop (Ctrl-Z) while a profile is written in place waits
// until the new one is whole: a stopped run shows the old file or the new
// one, never a torn one. The stop is sent by the write itself, in a child
// that handles stops as lumacut and lumacut-batch do.
// A new profile created plainly under its own name (where no temporary
// file can be made) is seen as it grows, and is held so too.
class InPlaceStop : public Replace, public testing::WithParamInterface<std::tuple<os::Threads, bool>> {};

TEST_P(InPlaceStop, CtrlZWaitsForTheWholeFile)
{
	const auto [threads, fresh] = GetParam();
	const std::string second = fresh ? dir.file("fresh.csv") : dir.file("second.csv");
	if (fresh)
		std::filesystem::remove(target);
	else
		std::filesystem::create_hard_link(target, second);
	write_calls = 0;
	const pid_t pid = ::fork();
	if (pid == 0) {
		// A group of its own, whose parent is in another: the kernel drops
		// a job-control stop sent to an orphaned group (a test run from a
		// service or a CI job).
		::setpgid(0, 0);
		os::handle_stop_signals(threads);
		if (fresh)
			system_calls.openat = [](int dir, const char *path, int flags, mode_t mode) {
				if ((flags & O_TMPFILE) == O_TMPFILE || std::strncmp(path, ".lumacut-", 9) == 0)
					return errno = EOVERFLOW, -1;
				return ::openat(dir, path, flags, mode);
			};
		system_calls.write = [](int fd, const void *b, std::size_t n) -> ssize_t {
			if (++write_calls == 2)
				::kill(::getpid(), SIGTSTP);
			return ::write(fd, b, n);
		};
		Output out;
		::_exit(write_profile(second.c_str(), values, out) ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
	ASSERT_TRUE(WIFSTOPPED(status)) << status;
	EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
	EXPECT_EQ(test::read_file(second), profile) << "stopped with a torn profile";
	::kill(pid, SIGCONT);
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Threads, InPlaceStop,
	testing::Combine(testing::Values(os::Threads::one, os::Threads::many), testing::Bool()),
	[](const auto &info) {
		return std::string(std::get<0>(info.param) == os::Threads::one ? "one" : "many") +
			(std::get<1>(info.param) ? "_new_profile" : "_in_place");
	});

// A change made to the old file while the new one is written (a chmod, a
// new link) is kept: the rename would undo it, so the file is written in
// place. The change comes as the new file is closed, after it was given
// the old file's attributes and before the rename.
enum class Change { mode, link };
Change change;
bool changed = false;
std::string changed_file, new_link;

TEST_F(Replace, ChangeDuringTheWriteIsKept)
{
	for (Change kind : {Change::mode, Change::link}) {
		SCOPED_TRACE(kind == Change::mode ? "chmod" : "link");
		test::write_file(target, std::string("old\r\n"));
		::chmod(target.c_str(), 0644);
		change = kind;
		changed = false;
		changed_file = target;
		new_link = dir.file(kind == Change::mode ? "unused" : "linked.csv");
		system_calls.close = [](int fd) {
			struct stat st {};
			if (!changed && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 5) {
				changed = true;
				if (change == Change::mode)
					::chmod(changed_file.c_str(), 0600);
				else
					::link(changed_file.c_str(), new_link.c_str());
			}
			return ::close(fd);
		};
		const ino_t before = inode_of(target);
		EXPECT_EQ(write(target), "");
		system_calls = os::kSystemCalls;
		EXPECT_TRUE(changed);
		EXPECT_EQ(test::read_file(target), profile);
		EXPECT_EQ(inode_of(target), before) << "written in place";
		struct stat st {};
		::stat(target.c_str(), &st);
		if (kind == Change::mode)
			EXPECT_EQ(st.st_mode & 07777, 0600u);
		else
			EXPECT_EQ(test::read_file(new_link), profile);
		EXPECT_FALSE(test::temporaries_left(dir.path));
	}
}

} // namespace
} // namespace lumacut
