// Puts a file's pages into a known page-cache state before a timed run:
//   bench_cache evict FILE   drops its pages (the next read is cold)
//   bench_cache read FILE    evicts, then reads it whole, sequentially, as a
//                            program writing or copying it leaves it
// Mapping and touching a line after an evict, the third state, is
// bench_touch's map mode.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool evict(int fd)
{
	// Only clean pages can be dropped.
	return fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

bool read_whole(int fd)
{
	static char buf[1 << 20];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
	}
	return n == 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	int fd = open(argv[2], O_RDONLY);
	if (fd < 0 || !evict(fd))
		return 1;
	if (std::strcmp(argv[1], "read") == 0 && !read_whole(fd))
		return 1;
	return close(fd) == 0 ? 0 : 1;
}
