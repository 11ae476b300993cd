// End to end on POSIX: replacing a profile goes no further than a plain
// open(O_WRONLY | O_CREAT | O_TRUNC) and write would, and keeps what they
// keep: who may write is the kernel's answer, owners, modes, ACLs and
// extended attributes stay, and a path that is not a file's name (a pipe, a
// socket, a deleted or memory file, a mount) is written through its
// descriptor as a plain write would write it.
#include "bitmap_builder.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace lumacut {
namespace {

using test::BitmapLayout;

const std::string kProgram = LUMACUT_EXE;
constexpr uid_t kNobody = 65534;

struct stat stat_of(const std::string &path)
{
	struct stat st {};
	::stat(path.c_str(), &st);
	return st;
}

std::string xattr_of(const std::string &path, const char *name)
{
	char value[256];
	ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
	return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

// A POSIX ACL in the kernel's xattr form: owner rw, one named user rw,
// group r, mask rw, others nothing.
std::string acl_with_user(std::uint32_t uid)
{
	std::string acl;
	auto put = [&](std::uint32_t v, int bytes) {
		for (int i = 0; i < bytes; ++i)
			acl.push_back(static_cast<char>(v >> (8 * i)));
	};
	put(2, 4); // version
	for (auto [tag, perm, id] : {std::tuple{0x01u, 6u, 0xFFFFFFFFu}, {0x02u, 6u, uid}, {0x04u, 4u, 0xFFFFFFFFu},
		     {0x10u, 6u, 0xFFFFFFFFu}, {0x20u, 0u, 0xFFFFFFFFu}}) {
		put(tag, 2);
		put(perm, 2);
		put(id, 4);
	}
	return acl;
}

class PlainWrite : public testing::Test {
protected:
	test::TempDir dir;
	BitmapLayout layout = BitmapLayout{.width = 6, .height = 3};
	std::string in = dir.file("in.bmp");
	std::string profile = test::profile_text(test::column_of(layout, 1));
	// A copy of the program that an unprivileged user can reach.
	std::string program = dir.file("lumacut");

	void SetUp() override
	{
		test::write_file(in, test::make_bitmap(layout));
		std::filesystem::copy_file(kProgram, program);
		::chmod(program.c_str(), 0755);
		::chmod(in.c_str(), 0644);
		::chmod(dir.path.c_str(), 0755);
	}
	test::RunResult cut(const std::string &path, bool unprivileged = false)
	{
		return test::run_program(program, {in, path, "x", "1"}, {.input = "", .unprivileged = unprivileged});
	}
	std::string failure(const std::string &path, const std::string &reason) const
	{
		return test::report(layout, in) + "cut x = 1 \ncannot create profile file [" + path + "]: " + reason + "\n";
	}
	bool root() const { return ::geteuid() == 0; }
};

// Links and other users' files in a sticky folder are refused by the kernel
// (fs.protected_symlinks, fs.protected_regular), for a replace as for a
// plain write. The settings are the host's: a test never changes them.
TEST_F(PlainWrite, StickyFolderRefusesWhatAPlainWriteMayNot)
{
	auto setting = [](const char *name) {
		std::ifstream f(std::string("/proc/sys/fs/") + name);
		int v = 0;
		f >> v;
		return v;
	};
	if (!root() || setting("protected_symlinks") < 1 || setting("protected_regular") < 1)
		GTEST_SKIP() << "needs root and fs.protected_symlinks and fs.protected_regular set on this host";
	const std::string sticky = dir.file("sticky"), victim = dir.file("secret.txt");
	std::filesystem::create_directory(sticky);
	::chmod(sticky.c_str(), 01777);
	test::write_file(victim, std::string("secret"));
	const std::string link = sticky + "/p.csv", dangling = sticky + "/d.csv", other = sticky + "/other.csv";
	std::filesystem::create_symlink(victim, link);
	std::filesystem::create_symlink(dir.file("made.txt"), dangling);
	test::write_file(other, std::string("theirs"));
	for (const std::string &p : {link, dangling, other})
		::lchown(p.c_str(), kNobody, kNobody);
	::chmod(other.c_str(), 0666);
	for (const std::string &path : {link, dangling, other}) {
		SCOPED_TRACE(path);
		test::RunResult r = cut(path);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, failure(path, "Permission denied"));
	}
	EXPECT_EQ(test::read_file(victim), "secret");
	EXPECT_FALSE(std::filesystem::exists(dir.file("made.txt")));
	EXPECT_EQ(test::read_file(other), "theirs");
	EXPECT_FALSE(test::temporaries_left(sticky));
}

// Root replacing a profile that belongs to someone else keeps its owner,
// group, mode, ACL and extended attributes: what a plain write keeps.
TEST_F(PlainWrite, ReplacedFileKeepsOwnerModeAclAndAttributes)
{
	if (!root())
		GTEST_SKIP() << "giving the profile another owner needs root";
	const std::string target = dir.file("p.csv");
	test::write_file(target, std::string("old"));
	const std::string acl = acl_with_user(1000);
	if (::setxattr(target.c_str(), "user.note", "hello", 5, 0) != 0 ||
		::setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
		GTEST_SKIP() << "this file system keeps no extended attributes or ACLs: " << std::strerror(errno);
	::chown(target.c_str(), kNobody, kNobody);
	::chmod(target.c_str(), 0660);
	test::RunResult r = cut(target);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(target), profile);
	struct stat st = stat_of(target);
	EXPECT_EQ(st.st_uid, kNobody);
	EXPECT_EQ(st.st_gid, kNobody);
	EXPECT_EQ(st.st_mode & 07777, 0660u);
	EXPECT_EQ(xattr_of(target, "user.note"), "hello");
	EXPECT_EQ(xattr_of(target, "system.posix_acl_access"), acl);
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// An ACL the folder's default ACL would give a new file is not given to a
// replaced file that had none; a new file gets it, as a plain create would.
TEST_F(PlainWrite, ReplacedFileGetsNoAclItLacked)
{
	const std::string folder = dir.file("shared");
	std::filesystem::create_directory(folder);
	const std::string acl = acl_with_user(1000);
	if (::setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
		GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
	const std::string old = folder + "/old.csv", fresh = folder + "/new.csv";
	{
		std::ofstream f(dir.file("plain.csv")); // made outside, then moved in: no ACL
	}
	std::filesystem::rename(dir.file("plain.csv"), old);
	::chmod(old.c_str(), 0640);
	ASSERT_EQ(xattr_of(old, "system.posix_acl_access"), "(none)");
	EXPECT_EQ(cut(old).status, 0);
	EXPECT_EQ(xattr_of(old, "system.posix_acl_access"), "(none)");
	EXPECT_EQ(stat_of(old).st_mode & 07777, 0640u);
	EXPECT_EQ(cut(fresh).status, 0);
	EXPECT_NE(xattr_of(fresh, "system.posix_acl_access"), "(none)") << "a new file follows the default ACL";
}

// A colleague in a shared group folder may write the file but not give a
// new one its owner: the file is written in place, so it stays hers.
TEST_F(PlainWrite, ColleagueWritesInPlaceWhereTheOwnerCannotBeKept)
{
	if (!root())
		GTEST_SKIP() << "a second user needs root";
	const std::string lab = dir.file("lab"), target = lab + "/p.csv";
	std::filesystem::create_directory(lab);
	::chown(lab.c_str(), 0, kNobody);
	::chmod(lab.c_str(), 02775);
	test::write_file(target, std::string("hers"));
	::chown(target.c_str(), 4321, kNobody);
	::chmod(target.c_str(), 0664);
	::setxattr(target.c_str(), "user.note", "hello", 5, 0);
	const ino_t before = stat_of(target).st_ino;
	test::RunResult r = cut(target, true);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(target), profile);
	struct stat st = stat_of(target);
	EXPECT_EQ(st.st_ino, before) << "written in place";
	EXPECT_EQ(st.st_uid, 4321u);
	EXPECT_FALSE(test::temporaries_left(lab));
}

// A writer without CAP_FSETID loses the set-ID bits of a file it writes, as
// with a plain write; the other bits stay.
TEST_F(PlainWrite, SetIdBitsGoWhereAPlainWriteDropsThem)
{
	if (!root())
		GTEST_SKIP() << "an unprivileged writer needs root to set up";
	const std::string own = dir.file("own");
	std::filesystem::create_directory(own);
	::chown(own.c_str(), kNobody, kNobody);
	const std::string target = own + "/p.csv";
	test::write_file(target, std::string("old"));
	::chown(target.c_str(), kNobody, kNobody);
	::chmod(target.c_str(), 06775);
	// An empty profile too: the truncation of a plain write drops them.
	for (const char *axis : {"x", "z"}) {
		SCOPED_TRACE(axis);
		::chmod(target.c_str(), 06775);
		test::RunResult r = test::run_program(program, {in, target, axis, "1"}, {.input = "", .unprivileged = true});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(stat_of(target).st_mode & 07777, 0775u);
		EXPECT_EQ(stat_of(target).st_uid, kNobody);
	}
}

// Runs the program with `fds` open in the child at those numbers.
test::RunResult run_with(const std::string &program, const std::vector<std::string> &args,
	const std::vector<std::pair<int, int>> &fds)
{
	int out[2];
	if (::pipe(out) != 0)
		return {};
	std::vector<char *> argv{const_cast<char *>(program.c_str())};
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(out[1], 1);
		for (auto [at, fd] : fds)
			::dup2(fd, at);
		::execv(program.c_str(), argv.data());
		::_exit(127);
	}
	::close(out[1]);
	test::RunResult r{-1, 0, "", 0};
	char buf[4096];
	for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
		r.out.append(buf, static_cast<std::size_t>(n));
	::close(out[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

std::string drain(int fd)
{
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, static_cast<std::size_t>(n));
	return text;
}

// /dev/fd/N, /dev/stderr and /proc/self/fd/N name what a descriptor holds:
// a pipe, a file, a deleted file, a memory file. Their link text is no path
// to make a file at; the profile goes through the descriptor.
TEST_F(PlainWrite, DescriptorPathsAreWrittenThroughTheirDescriptor)
{
	const std::string report = test::report(layout, in) + "cut x = 1 \n";
	for (const char *path : {"/dev/fd/3", "/dev/stderr", "/proc/self/fd/3"}) {
		SCOPED_TRACE(path);
		int p[2];
		ASSERT_EQ(::pipe(p), 0);
		const int at = std::string(path) == "/dev/stderr" ? 2 : 3;
		test::RunResult r = run_with(program, {in, path, "x", "1"}, {{at, p[1]}});
		::close(p[1]);
		EXPECT_EQ(drain(p[0]), profile);
		::close(p[0]);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, report);
	}
	// A named file: its descriptor, the caller's, sees the profile.
	const std::string named = dir.file("named.csv");
	test::write_file(named, std::string("old\r\n"));
	const ino_t inode = stat_of(named).st_ino;
	int open_file = ::open(named.c_str(), O_RDONLY);
	test::RunResult written = run_with(program, {in, "/dev/fd/7", "x", "1"}, {{7, open_file}});
	EXPECT_EQ(written.status, 0);
	EXPECT_EQ(drain(open_file), profile);
	EXPECT_EQ(stat_of(named).st_ino, inode);
	::close(open_file);
	// A file that is open but has no name any more.
	const std::string held = dir.file("held.csv");
	int fd = ::open(held.c_str(), O_RDWR | O_CREAT, 0644);
	::unlink(held.c_str());
	test::RunResult r = run_with(program, {in, "/dev/fd/7", "x", "1"}, {{7, fd}});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(profile.size()));
	::close(fd);
	// A memory file, whose link text starts with a slash.
	int memory = ::memfd_create("prof", 0);
	ASSERT_GE(memory, 0);
	r = run_with(program, {in, "/proc/self/fd/7", "x", "1"}, {{7, memory}});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(::lseek(memory, 0, SEEK_END), static_cast<off_t>(profile.size()));
	::close(memory);
	EXPECT_FALSE(test::temporaries_left(dir.path));
	for (const auto &entry : std::filesystem::directory_iterator(dir.path))
		EXPECT_EQ(entry.path().filename().string().find("deleted"), std::string::npos) << entry.path();
}

// A socket cannot be opened by name: the run ends as open(2) does.
TEST_F(PlainWrite, SocketEndsAsOpenDoes)
{
	int pair[2];
	ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	test::RunResult r = run_with(program, {in, "/dev/fd/4", "x", "1"}, {{4, pair[1]}});
	::close(pair[0]);
	::close(pair[1]);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, failure("/dev/fd/4", "No such device or address"));
}

// A file bind-mounted over the profile's name (a container's -v file:file)
// cannot be renamed over: it is written where it is.
TEST_F(PlainWrite, BindMountedProfileIsWrittenInPlace)
{
	const std::string inner = dir.file("inner.csv"), outer = dir.file("outer.csv");
	test::write_file(inner, std::string("inner"));
	test::write_file(outer, std::string("outer"));
	if (::mount(outer.c_str(), inner.c_str(), nullptr, MS_BIND, nullptr) != 0)
		GTEST_SKIP() << "mount refused: " << std::strerror(errno);
	test::RunResult r = cut(inner);
	::umount(inner.c_str());
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(outer), profile);
	EXPECT_EQ(test::read_file(inner), "inner");
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// An append-only folder takes new names but lets none go, so a replace
// there would leave its hidden name forever: an existing profile is written
// in place, a new one takes its name directly.
TEST_F(PlainWrite, AppendOnlyFolderLeavesNoName)
{
	const std::string folder = dir.file("log");
	std::filesystem::create_directory(folder);
	const std::string old = folder + "/old.csv", fresh = folder + "/new.csv";
	test::write_file(old, std::string("old"));
	int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
	int flags = 0;
	if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
		(flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
		::close(fd);
		GTEST_SKIP() << "cannot mark a folder append-only here: " << std::strerror(errno);
	}
	test::RunResult a = cut(old), b = cut(fresh);
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(folder))
		names.push_back(entry.path().filename().string());
	flags &= ~FS_APPEND_FL;
	::ioctl(fd, FS_IOC_SETFLAGS, &flags);
	::close(fd);
	EXPECT_EQ(a.status, 0) << a.out;
	EXPECT_EQ(b.status, 0) << b.out;
	EXPECT_EQ(test::read_file(old), profile);
	EXPECT_EQ(test::read_file(fresh), profile);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"new.csv", "old.csv"}));
}

// A read lease another program holds is broken, and waited for, by a plain
// open for writing; the run then writes.
TEST_F(PlainWrite, LeaseIsWaitedFor)
{
	const std::string target = dir.file("leased.csv");
	test::write_file(target, std::string("old"));
	int ready[2];
	ASSERT_EQ(::pipe(ready), 0);
	pid_t holder = ::fork();
	if (holder == 0) {
		static volatile sig_atomic_t broken = 0;
		std::signal(SIGIO, [](int) { broken = 1; });
		int fd = ::open(target.c_str(), O_RDONLY);
		const char ok = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
		[[maybe_unused]] ssize_t w = ::write(ready[1], &ok, 1);
		for (int i = 0; i < 500 && !broken; ++i)
			::usleep(10000);
		::fcntl(fd, F_SETLEASE, F_UNLCK);
		::_exit(broken ? 0 : 1);
	}
	char ok = 'n';
	[[maybe_unused]] ssize_t got = ::read(ready[0], &ok, 1);
	if (ok != 'y') {
		::waitpid(holder, nullptr, 0);
		GTEST_SKIP() << "cannot take a lease here";
	}
	test::RunResult r = cut(target);
	int status = 0;
	::waitpid(holder, &status, 0);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(target), profile);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lease was broken";
}

// Folder paths up to the system's limit, and relative links whose text
// joined to their folder would pass it: the kernel resolves them, and so
// must a replace.
TEST_F(PlainWrite, LongPathsAndLinksWork)
{
	std::string deep = dir.path.string();
	std::size_t depth = 0;
	for (const std::string segment(100, 'a'); deep.size() < 3900; ++depth) {
		deep += '/';
		deep += segment;
	}
	const std::size_t fill = 4074 - deep.size() - 1;
	deep += '/';
	deep.append(fill, 'b');
	++depth;
	ASSERT_EQ(deep.size(), 4074u);
	std::filesystem::create_directories(deep);
	const std::string target = deep + "/p.csv"; // 4080 bytes
	EXPECT_EQ(cut(target).status, 0) << "a new file";
	test::write_file(target, std::string("old"));
	test::RunResult r = cut(target);
	EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() - 60);
	EXPECT_EQ(test::read_file(target), profile) << "a replaced file";
	EXPECT_FALSE(test::temporaries_left(deep));

	// A link in the deep folder that climbs back to the top.
	std::string up;
	for (std::size_t i = 0; i < depth; ++i)
		up += "../";
	const std::string link = deep + "/up.csv";
	std::filesystem::create_symlink(up + "top.csv", link);
	test::write_file(dir.file("top.csv"), std::string("old"));
	ASSERT_GT(deep.size() + 1 + up.size(), 4096u);
	r = cut(link);
	EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() - 60);
	EXPECT_EQ(test::read_file(dir.file("top.csv")), profile);
	EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// Runs `body` in a child with a mount namespace of its own; the child's
// exit status, or -1 when the namespace cannot be made here.
int in_own_mounts(const std::function<int()> &body)
{
	pid_t pid = ::fork();
	if (pid == 0) {
		if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			::_exit(200);
		::_exit(body());
	}
	int status = 0;
	::waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) != 200 ? WEXITSTATUS(status) : -1;
}

// A sandbox's /proc without descriptor links: the temporary file gets a
// name of its own instead of none.
TEST_F(PlainWrite, ProcWithoutDescriptorLinksStillReplaces)
{
#ifdef LUMACUT_SANITIZE
	GTEST_SKIP() << "the sanitizers' runtime reads /proc at start";
#endif
	const std::string target = dir.file("p.csv"), fresh = dir.file("new.csv");
	test::write_file(target, std::string("old"));
	const std::string log = dir.file("log");
	int status = in_own_mounts([&] {
		if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || ::mkdir("/proc/self", 0755) != 0 ||
			::mkdir("/proc/self/fd", 0755) != 0)
			return 201;
		test::RunResult a = cut(target), b = cut(fresh);
		test::write_file(log, a.out + b.out);
		return a.status * 10 + b.status;
	});
	if (status < 0 || status == 201)
		GTEST_SKIP() << "cannot make a mount namespace here";
	EXPECT_EQ(status, 0) << test::read_file(log).value_or("");
	EXPECT_EQ(test::read_file(target), profile);
	EXPECT_EQ(test::read_file(fresh), profile);
	EXPECT_FALSE(test::temporaries_left(dir.path));
}

// A file system out of inodes: a new profile cannot be created (and says
// so); an existing one is written in place where its bytes fit, as a plain
// write would write it, and kept whole where they do not (the tmpfs is
// full too), saying why.
TEST_F(PlainWrite, NoInodesLeft)
{
	const std::string small = dir.file("small");
	std::filesystem::create_directory(small);
	if (!root() || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "nr_inodes=4,size=8k") != 0)
		GTEST_SKIP() << "mounting a tmpfs needs root";
	const std::string old = small + "/old.csv", fresh = small + "/new.csv", tall_in = small + "/tall.bmp";
	const BitmapLayout tall{.width = 1, .height = 1000};
	test::write_file(tall_in, test::make_bitmap(tall)); // a page of its own: the tmpfs is then full
	test::write_file(old, std::string("old"));
	::chmod(old.c_str(), 0644);
	for (int i = 0; ::mkdir((small + "/d" + std::to_string(i)).c_str(), 0755) == 0; ++i) {
	}
	test::RunResult a = cut(fresh), b = cut(old);
	const std::optional<std::string> rewritten = test::read_file(old);
	test::RunResult c = test::run_program(program, {tall_in, old, "x", "0"});
	const bool left = test::temporaries_left(small);
	const std::optional<std::string> kept = test::read_file(old);
	::umount(small.c_str());
	EXPECT_EQ(a.status, 1);
	EXPECT_EQ(a.out, failure(fresh, "No space left on device"));
	EXPECT_EQ(b.status, 0) << b.out;
	EXPECT_EQ(rewritten, profile);
	EXPECT_EQ(c.status, 1);
	EXPECT_EQ(c.out, test::report(tall, tall_in) + "cut x = 0 \ncannot write profile file [" + old +
		"]: No space left on device (its temporary file could not be made)\n");
	EXPECT_EQ(kept, profile);
	EXPECT_FALSE(left);
}

// ---- where a rename cannot show what it keeps ----

ino_t inode_of(const std::string &path)
{
	return stat_of(path).st_ino;
}

// Runs a shell command line as root; its status.
int shell(const std::string &command)
{
	return test::run_program("/bin/sh", {"-c", command + " >/dev/null 2>&1"}).status;
}

// In a user namespace that maps root alone, a file of an unmapped owner,
// group or ACL entry cannot be given to a new file: the kernel refuses the
// owner (EINVAL), so the old file is written in place, as a plain write
// writes it where the mode allows.
TEST_F(PlainWrite, UnmappedOwnerInAUserNamespaceIsWrittenInPlace)
{
	if (!root() || shell("unshare -r true") != 0)
		GTEST_SKIP() << "needs root and user namespaces (unshare -r)";
	const std::string target = dir.file("p.csv");
	for (int unmapped : {0, 1, 2}) {
		SCOPED_TRACE(unmapped);
		test::write_file(target, std::string("old"));
		::chmod(target.c_str(), 0666);
		::chown(target.c_str(), unmapped == 0 ? 12345 : 0, unmapped == 1 ? 12345 : 0);
		if (unmapped == 2 && ::setxattr(target.c_str(), "system.posix_acl_access", acl_with_user(12345).data(),
					     acl_with_user(12345).size(), 0) != 0)
			GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
		::chmod(target.c_str(), 0666);
		const ino_t before = inode_of(target);
		test::RunResult r = test::run_program("/usr/bin/unshare", {"-r", program, in, target, "x", "1"});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_EQ(test::read_file(target), profile);
		EXPECT_EQ(inode_of(target), before);
		EXPECT_EQ(stat_of(target).st_uid, unmapped == 0 ? 12345u : 0u);
		::removexattr(target.c_str(), "system.posix_acl_access");
	}
}

// A bindfs mount (FUSE) over a folder: what it shows of owners and modes
// need not be what the real file keeps, so a profile there is written in
// place, and a new one created as a plain write creates it: the real file
// keeps its owner and mode, and an append-only folder keeps no hidden name.
class OnBindfs : public PlainWrite {
protected:
	std::string real = dir.file("real"), shown = dir.file("shown");
	void SetUp() override
	{
		PlainWrite::SetUp();
		std::filesystem::create_directories(real);
		std::filesystem::create_directories(shown);
		::chmod(real.c_str(), 0777);
		if (!root() || shell("command -v bindfs") != 0)
			GTEST_SKIP() << "needs root and bindfs (Debian: bindfs)";
	}
	bool mount(const std::string &options)
	{
		return shell("bindfs -o allow_other " + options + " '" + real + "' '" + shown + "'") == 0;
	}
	void TearDown() override { shell("fusermount -u '" + shown + "' || umount '" + shown + "'"); }
};

TEST_F(OnBindfs, ForcedOwnerAndModeStayOnTheRealFile)
{
	if (!mount("--force-user=65534 --force-group=65534 --perms=0666,a+X"))
		GTEST_SKIP() << "bindfs cannot mount here (no /dev/fuse?)";
	test::write_file(real + "/p.csv", std::string("old"));
	::chmod((real + "/p.csv").c_str(), 0644);
	const ino_t before = inode_of(real + "/p.csv");
	test::RunResult r = cut(shown + "/p.csv", true);
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(test::read_file(real + "/p.csv"), profile);
	EXPECT_EQ(inode_of(real + "/p.csv"), before);
	EXPECT_EQ(stat_of(real + "/p.csv").st_uid, 0u);
	EXPECT_EQ(stat_of(real + "/p.csv").st_mode & 07777, 0644u);
}

TEST_F(OnBindfs, IgnoredChownAndChmodAreNotBelieved)
{
	if (!mount("--chown-ignore --chmod-ignore"))
		GTEST_SKIP() << "bindfs cannot mount here (no /dev/fuse?)";
	test::write_file(real + "/p.csv", std::string("old"));
	::chown((real + "/p.csv").c_str(), kNobody, kNobody);
	::chmod((real + "/p.csv").c_str(), 0664);
	EXPECT_EQ(cut(shown + "/p.csv").status, 0);
	EXPECT_EQ(test::read_file(real + "/p.csv"), profile);
	EXPECT_EQ(stat_of(real + "/p.csv").st_uid, kNobody);
	EXPECT_EQ(stat_of(real + "/p.csv").st_mode & 07777, 0664u);
}

TEST_F(OnBindfs, AppendOnlyFolderBelowKeepsNoHiddenName)
{
	const std::string small = dir.file("small");
	std::filesystem::create_directories(small);
	if (::mount("tmpfs", small.c_str(), "tmpfs", 0, nullptr) != 0)
		GTEST_SKIP() << "mounting a tmpfs needs root";
	real = small + "/real";
	std::filesystem::create_directories(real);
	test::write_file(real + "/old.csv", std::string("old"));
	if (shell("chattr +a '" + real + "'") != 0 || !mount("")) {
		::umount2(small.c_str(), MNT_DETACH);
		GTEST_SKIP() << "needs chattr on tmpfs and bindfs";
	}
	test::RunResult existing = cut(shown + "/old.csv"), fresh = cut(shown + "/new.csv");
	EXPECT_EQ(existing.status, 0) << existing.out;
	EXPECT_EQ(fresh.status, 0) << fresh.out;
	EXPECT_EQ(test::read_file(real + "/old.csv"), profile);
	EXPECT_EQ(test::read_file(real + "/new.csv"), profile);
	EXPECT_FALSE(test::temporaries_left(real));
	TearDown();
	shell("chattr -a '" + real + "'");
	::umount2(small.c_str(), MNT_DETACH);
}

// A profile written in place (here: one with a second link) on a full
// disk keeps its old bytes: on tmpfs and through FUSE (bindfs over it),
// where the new profile is the larger, and on btrfs, where it is the
// smaller: there the new bytes need room of their own even where the old
// ones were (copy on write), room given ahead cannot tell the failure
// before it comes, and the old bytes come back from a clone.
TEST_F(PlainWrite, InPlaceOnAFullDiskKeepsTheOldProfile)
{
	if (!root())
		GTEST_SKIP() << "mounting file systems needs root";
	const BitmapLayout tall{.width = 1, .height = 300000};
	const std::string tall_in = dir.file("tall.bmp");
	test::write_file(tall_in, test::make_bitmap(tall));
	const std::size_t new_size = test::profile_text(test::column_of(tall, 0)).size();
	const auto old_of = [](std::size_t size) {
		std::string old;
		while (old.size() < size)
			old += "1234567 \r\n";
		return old;
	};
	const std::string small = dir.file("small"), shown = dir.file("shown"), image = dir.file("btrfs.img");
	std::filesystem::create_directories(small);
	std::filesystem::create_directories(shown);
	struct Kind {
		const char *name;
		std::function<bool()> mount;
		std::string folder;
		std::function<void()> unmount;
		std::string old;
	};
	// Every layer mounted on the folder goes, whatever a failed step left.
	const auto unmount_small = [&] {
		while (::umount2(small.c_str(), MNT_DETACH) == 0) {
		}
	};
	const auto tmpfs = [&] { return ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") == 0; };
	const std::vector<Kind> kinds = {
		{"tmpfs", tmpfs, small, unmount_small, old_of(1000)},
		{"bindfs", [&] { return tmpfs() && shell("bindfs '" + small + "' '" + shown + "' 2>/dev/null") == 0; }, shown,
			[&] {
				shell("fusermount -u '" + shown + "' 2>/dev/null || umount '" + shown + "'");
				unmount_small();
			},
			old_of(1000)},
		{"btrfs",
			[&] {
				return shell("command -v mkfs.btrfs >/dev/null && truncate -s 128M '" + image + "' && mkfs.btrfs -q '" +
					       image + "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + small + "'") == 0;
			},
			small, unmount_small, old_of(new_size + 100000)},
	};
	int tried = 0;
	for (const Kind &kind : kinds) {
		SCOPED_TRACE(kind.name);
		if (!kind.mount()) {
			kind.unmount();
			continue;
		}
		++tried;
		const std::string target = kind.folder + "/line.csv";
		test::write_file(target, kind.old);
		std::filesystem::create_hard_link(target, kind.folder + "/second.csv");
		shell("dd if=/dev/zero of='" + kind.folder + "/fill' bs=4k 2>/dev/null; sync");
		test::RunResult r = test::run_program(program, {tall_in, target, "x", "0"});
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_TRUE(r.out.ends_with("]: No space left on device\n")) << r.out;
		const std::optional<std::string> left = test::read_file(target);
		EXPECT_TRUE(left == kind.old) << "left " << (left ? left->size() : 0) << " bytes of " << kind.old.size();
		EXPECT_FALSE(test::temporaries_left(kind.folder));
		kind.unmount();
	}
	if (tried == 0)
		GTEST_SKIP() << "no file system could be mounted here";
}

// XFS keeps a project id and extent-size hints on each file; a replaced
// profile keeps them where the writer may give them (root) and is written
// in place where it may not.
TEST_F(PlainWrite, XfsProjectIdAndExtentSizeHintStay)
{
	const std::string image = dir.file("xfs.img"), mounted = dir.file("xfs");
	std::filesystem::create_directories(mounted);
	if (!root() || shell("command -v mkfs.xfs") != 0 || shell("truncate -s 320M '" + image + "' && mkfs.xfs -q '" + image + "'") != 0 ||
		shell("mount -o loop '" + image + "' '" + mounted + "'") != 0)
		GTEST_SKIP() << "needs root, loop devices and mkfs.xfs (Debian: xfsprogs)";
	::chmod(mounted.c_str(), 0777);
	const std::string target = mounted + "/p.csv";
	for (bool unprivileged : {false, true}) {
		SCOPED_TRACE(unprivileged ? "an ordinary writer" : "root");
		std::filesystem::remove(target);
		const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0666);
		struct fsxattr fsx {};
		ASSERT_EQ(::ioctl(fd, FS_IOC_FSGETXATTR, &fsx), 0);
		fsx.fsx_projid = 42;
		fsx.fsx_extsize = 1 << 20;
		fsx.fsx_xflags |= FS_XFLAG_EXTSIZE;
		ASSERT_EQ(::ioctl(fd, FS_IOC_FSSETXATTR, &fsx), 0);
		ASSERT_EQ(::write(fd, "old", 3), 3);
		::fchmod(fd, 0666);
		::close(fd);
		EXPECT_EQ(cut(target, unprivileged).status, 0);
		EXPECT_EQ(test::read_file(target), profile);
		const int after = ::open(target.c_str(), O_RDONLY);
		struct fsxattr now {};
		ASSERT_EQ(::ioctl(after, FS_IOC_FSGETXATTR, &now), 0);
		::close(after);
		EXPECT_EQ(now.fsx_projid, 42u);
		EXPECT_EQ(now.fsx_extsize, 1u << 20);
	}
	shell("umount '" + mounted + "'");
}

// Standard output as the profile: the path's own open decides, as it does
// for a plain write. Appending to an append-only file, or to a file root
// opened for an ordinary user, standard output writes; an open of its path
// for writing is refused, and so is the profile.
TEST_F(PlainWrite, StandardOutputsFileIsWrittenOnlyWhereItsPathOpens)
{
	const std::string small = dir.file("small");
	std::filesystem::create_directories(small);
	if (!root() || ::mount("tmpfs", small.c_str(), "tmpfs", 0, nullptr) != 0)
		GTEST_SKIP() << "mounting a tmpfs needs root";
	const std::string log = small + "/log";
	test::write_file(log, std::string("start\n"));
	const bool flags = shell("chattr +a '" + log + "'") == 0;
	const std::string appended = test::report(layout, in) + "cut x = 1 \n";
	if (flags) {
		test::RunResult r = test::run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" /dev/stdout x 1 >>\"$2\"", program, in, log});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(test::read_file(log), "start\n" + appended + "cannot create profile file [/dev/stdout]: Operation not permitted\n");
		shell("chattr -a '" + log + "'");
	}
	const std::string roots = small + "/roots";
	for (const std::string &name : {std::string("/dev/stdout"), roots}) {
		SCOPED_TRACE(name);
		test::write_file(roots, std::string(""));
		::chmod(roots.c_str(), 0644);
		test::RunResult r = test::run_program("/bin/sh", {"-c",
			"exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$1\" \"$2\" x 1 >\"$3\"", program, in, name, roots});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(test::read_file(roots), appended + "cannot create profile file [" + name + "]: Permission denied\n");
	}
	::umount2(small.c_str(), MNT_DETACH);
	if (!flags)
		GTEST_SKIP() << "no chattr on tmpfs here: the append-only case was not run";
}

} // namespace
} // namespace lumacut
