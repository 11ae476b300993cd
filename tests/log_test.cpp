// The job log's rows: what a shell makes of a row's command is the job's
// own arguments, byte for byte, and what was written is read back.
#include "files.hpp"
#include "app/batch/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumacut {
namespace {

#ifndef _WIN32
// bash reads $'...'; Debian's dash before 0.5.13 does not.
TEST(JobLog, ShellGivesBackEveryArgumentWhole)
{
	const std::vector<std::string> args = {"lumacut", "plain/path-1_2.bmp", "", "with space.bmp", "it's.csv",
		"new\nline.csv", "tab\there", "cr\r", std::string("\x01\x1f\x7f", 3), "back\\slash and 'quote'\n",
		"$HOME `x` *?[a]", "caf\xc3\xa9 \xe2\x98\x83.bmp", "\x80\xff bytes", "-x", "~user", "a=b"};
	std::vector<const char *> command;
	for (const std::string &a : args)
		command.push_back(a.c_str());
	std::string row;
	format_row({.seq = 7, .start_ns = 1'700'000'000'123'456'789, .runtime_ns = 2'500'000, .received = 321,
			   .exit_status = 1, .command = command},
		row);
	ASSERT_EQ(row.find('\n'), row.size() - 1) << "one line a row";
	EXPECT_TRUE(row.starts_with("7\t:\t1700000000.123\t     0.003\t0\t321\t1\t0\tlumacut ")) << row;
	const std::string quoted = row.substr(row.rfind('\t') + 1, row.size() - row.rfind('\t') - 2);
	test::RunResult r = test::run_program("/bin/bash", {"-c", "printf '%s\\0' " + quoted});
	ASSERT_EQ(r.status, 0) << r.out;
	std::string expected;
	for (const std::string &a : args)
		expected.append(a).push_back('\0');
	EXPECT_EQ(r.out, expected);
}
#endif

TEST(JobLog, RowsReadBack)
{
	const char *command[] = {"lumacut", "a.bmp", "b\tc.csv", "x", "3"};
	std::string log(kJobLogHeader);
	format_row({.seq = 3, .exit_status = 0, .command = command}, log);
	format_row({.seq = 1, .exit_status = 1, .command = command}, log);
	log += "12\t:\t1.000\t     0.001\t0\t4\t0\t9\tlumacut\n"; // parallel's signal column
	log += "9\t:\t1.000\t     0.001\t0\t4\t0\t0\tlum"; // cut short by a power loss
	const std::vector<Recorded> rows = read_log("\xEF\xBB\xBF" + log);
	ASSERT_EQ(rows.size(), 3u);
	EXPECT_EQ(rows[0].seq, 3u);
	EXPECT_FALSE(rows[0].failed());
	EXPECT_EQ(rows[1].seq, 1u);
	EXPECT_TRUE(rows[1].failed());
	EXPECT_TRUE(rows[2].failed());
}

} // namespace
} // namespace lumacut
