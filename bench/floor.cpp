// The floor for lumacut-batch's small jobs: what a job must cost at least,
// with nothing but the system calls of the work itself. Reads a job list
// (in.bmp TAB profile TAB x|y TAB n, one a line) from standard input, then
// on THREADS threads, each taking the next job in turn, opens the bitmap,
// reads its first 64 KiB (all of a small bitmap: the bytes a cut needs),
// and creates the profile with open(O_CREAT | O_TRUNC), one write and close.
// With --looks it also makes the three looks a job of lumacut-batch makes
// beyond the work: the bitmap's fstat, the profile name's lstat before its
// open, and the opened profile's fstat; what they say is not used.
//   bench_floor THREADS [--looks] < jobs
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct FloorJob {
	std::string input, profile;
};

std::vector<FloorJob> read_jobs()
{
	std::vector<FloorJob> jobs;
	char line[16384];
	while (std::fgets(line, sizeof line, stdin)) {
		char *tab = std::strchr(line, '\t');
		if (!tab)
			continue;
		char *second = std::strchr(tab + 1, '\t');
		if (!second)
			continue;
		jobs.push_back({std::string(line, tab), std::string(tab + 1, second)});
	}
	return jobs;
}

bool looks = false;

void run(const FloorJob &job)
{
	static thread_local char bytes[1 << 16];
	struct stat st;
	const int in = ::open(job.input.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return;
	if (looks)
		::fstat(in, &st);
	const ssize_t got = ::read(in, bytes, sizeof bytes);
	::close(in);
	if (looks)
		::lstat(job.profile.c_str(), &st);
	const int out = ::open(job.profile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (out < 0)
		return;
	if (looks)
		::fstat(out, &st);
	// A profile's worth of text: one short line a pixel of a small cut.
	if (got > 0 && ::write(out, bytes, static_cast<std::size_t>(got < 64 ? got : 64)) < 0)
		std::perror("write");
	::close(out);
}

} // namespace

int main(int argc, char **argv)
{
	const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
	looks = argc > 2 && std::strcmp(argv[2], "--looks") == 0;
	const std::vector<FloorJob> jobs = read_jobs();
	std::atomic<std::size_t> next{0};
	auto work = [&] {
		for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < jobs.size();)
			run(jobs[i]);
	};
	std::vector<std::thread> pool;
	for (int t = 1; t < threads; ++t)
		pool.emplace_back(work);
	work();
	for (std::thread &t : pool)
		t.join();
	return 0;
}
