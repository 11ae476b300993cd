// Which jobs share a file, by the keys the system edge finds for their
// paths.
#include "app/batch/keys.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumacut {
namespace {

JobFields fields_of(const std::vector<std::string> &parts)
{
	JobFields f;
	for (const std::string &part : parts) {
		f.starts[f.count++] = f.text.size();
		f.text.append(part).push_back('\0');
	}
	return f;
}

TEST(JobKeys, SharedFilesOrderJobsAndTheNullDeviceOrdersNone)
{
	test::TempDir dir;
	test::write_file(dir.file("in.bmp"), std::string("BM"));
	const JobKeys a = keys_of(fields_of({dir.file("in.bmp"), dir.file("p.csv"), "x", "1"}));
	const JobKeys b = keys_of(fields_of({dir.file("p.csv"), dir.file("q.csv"), "x", "1"}));
	const JobKeys c = keys_of(fields_of({dir.file("in.bmp"), dir.file("r.csv"), "x", "1"}));
	EXPECT_TRUE(must_follow(b, a)) << "b reads what a writes";
	EXPECT_FALSE(must_follow(c, a)) << "both only read in.bmp";
	// No job of a batch makes a folder: a profile in one that does not
	// exist shares no file with anyone, and holds no later job back.
	const JobKeys lost = keys_of(fields_of({dir.file("in.bmp"), dir.file("missing/p.csv"), "x", "1"}));
	EXPECT_FALSE(lost.barrier);
	EXPECT_FALSE(must_follow(c, lost)) << "a folder that does not exist orders nothing";
	EXPECT_FALSE(must_follow(lost, a));
#ifndef _WIN32
	const JobKeys null_a = keys_of(fields_of({dir.file("in.bmp"), "/dev/null", "x", "1"}));
	const JobKeys null_b = keys_of(fields_of({dir.file("in.bmp"), "/dev/null", "y", "0"}));
	EXPECT_FALSE(must_follow(null_b, null_a)) << "/dev/null orders no jobs";
	const JobKeys proc = keys_of(fields_of({dir.file("in.bmp"), "/proc/self/fd/1", "x", "1"}));
	EXPECT_TRUE(proc.barrier) << "a name through /proc";
	// What a job reads from a FIFO or device is gone: it can never run a
	// second time, so it runs alone, where no other job holds what it lacks.
	ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
	EXPECT_TRUE(keys_of(fields_of({dir.file("fifo"), dir.file("f.csv"), "x", "1"})).barrier) << "a FIFO";
	EXPECT_TRUE(keys_of(fields_of({"/dev/zero", dir.file("z.csv"), "x", "1"})).barrier) << "a device";
	EXPECT_FALSE(keys_of(fields_of({dir.file("in.bmp"), dir.file("fifo"), "x", "1"})).barrier)
		<< "a FIFO profile is opened only once the cut is done";
	// A link to a profile and the profile's own name meet, though a job
	// between their keying replaced the profile with a new inode.
	test::write_file(dir.file("t.csv"), "old");
	ASSERT_EQ(::symlink("t.csv", dir.file("link.csv").c_str()), 0);
	const JobKeys by_name = keys_of(fields_of({dir.file("in.bmp"), dir.file("t.csv"), "x", "1"}));
	test::write_file(dir.file("new.csv"), "new");
	ASSERT_EQ(::rename(dir.file("new.csv").c_str(), dir.file("t.csv").c_str()), 0);
	const JobKeys by_link = keys_of(fields_of({dir.file("in.bmp"), dir.file("link.csv"), "x", "1"}));
	EXPECT_TRUE(must_follow(by_link, by_name)) << "both write t.csv";
	EXPECT_FALSE(by_link.barrier);
#endif
	const JobKeys usage = keys_of(fields_of({dir.file("in.bmp"), dir.file("p.csv"), "x"}));
	EXPECT_FALSE(must_follow(usage, a)) << "a usage line touches no file";
}

} // namespace
} // namespace lumacut
