// The two yardsticks for a cut. Both touch only the bytes of the line, with
// no checks, no gray values and no profile:
//   bench_touch map  in.bmp x|y n   maps the file: the floor, nothing that
//                                   reads the line can be faster;
//   bench_touch read in.bmp x|y n   reads the whole file into a fresh buffer
//                                   first, as most tools do;
//   bench_touch pread in.bmp x|y n  reads each pixel of the line with one
//                                   3-byte positioned read, the other floor
//                                   where the map faults often.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::int32_t s32(const std::uint8_t *p)
{
	return static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

const std::uint8_t *read_whole(int fd, std::size_t size)
{
	// malloc, not new: the yardsticks must not load the C++ runtime at start.
	auto *file = static_cast<std::uint8_t *>(std::malloc(size)); // left to the exit, like the map
	if (!file)
		return nullptr;
	for (std::size_t have = 0; have < size;) {
		ssize_t got = read(fd, file + have, size - have);
		if (got <= 0)
			return nullptr;
		have += static_cast<std::size_t>(got);
	}
	return file;
}

const std::uint8_t *map_whole(int fd, std::size_t size)
{
	void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
	return map == MAP_FAILED ? nullptr : static_cast<const std::uint8_t *>(map);
}

int pread_line(int fd, char axis, std::int64_t n)
{
	std::uint8_t head[26];
	if (pread(fd, head, sizeof head, 0) != sizeof head)
		return 1;
	const std::int64_t width = s32(head + 18), height = s32(head + 22);
	const std::int64_t stride = (3 * width + 3) / 4 * 4, offset = s32(head + 10);
	unsigned sum = 0;
	std::uint8_t p[3];
	const std::int64_t count = axis == 'x' ? height : width;
	for (std::int64_t i = 0; i < count; ++i) {
		const std::int64_t at = axis == 'x' ? offset + i * stride + 3 * n : offset + (height - 1 - n) * stride + 3 * i;
		if (pread(fd, p, 3, at) != 3)
			return 1;
		sum += p[0] + p[1] + p[2];
	}
	return sum == 0xFFFFFFFF ? 3 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5)
		return 2;
	int fd = open(argv[2], O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0)
		return 1;
	const auto size = static_cast<std::size_t>(st.st_size);
	if (std::strcmp(argv[1], "pread") == 0)
		return pread_line(fd, argv[3][0], std::atoll(argv[4]));
	const std::uint8_t *file = std::strcmp(argv[1], "map") == 0 ? map_whole(fd, size) : read_whole(fd, size);
	close(fd);
	if (!file)
		return 1;
	const std::int64_t width = s32(file + 18), height = s32(file + 22);
	const std::int64_t stride = (3 * width + 3) / 4 * 4, offset = s32(file + 10);
	const std::int64_t n = std::atoll(argv[4]);
	unsigned sum = 0;
	if (argv[3][0] == 'x') {
		for (std::int64_t r = 0; r < height; ++r) {
			const std::uint8_t *p = file + offset + r * stride + 3 * n;
			sum += p[0] + p[1] + p[2];
		}
	} else {
		const std::uint8_t *p = file + offset + (height - 1 - n) * stride;
		for (std::int64_t i = 0; i < 3 * width; ++i)
			sum += p[i];
	}
	return sum == 0xFFFFFFFF ? 3 : 0; // keeps the reads
}
