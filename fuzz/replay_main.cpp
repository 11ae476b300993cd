// Runs saved fuzz inputs through the target without libFuzzer, so that every
// input once found stays a regression test. Arguments: files or folders.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

void replay(const std::filesystem::path &path)
{
	std::ifstream f(path, std::ios::binary);
	std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), {});
	LLVMFuzzerTestOneInput(data.data(), data.size());
}

} // namespace

int main(int argc, char **argv)
{
	std::size_t count = 0;
	for (int i = 1; i < argc; ++i) {
		std::filesystem::path arg(argv[i]);
		if (std::filesystem::is_directory(arg)) {
			for (const auto &entry : std::filesystem::recursive_directory_iterator(arg))
				if (entry.is_regular_file()) {
					replay(entry.path());
					++count;
				}
		} else {
			replay(arg);
			++count;
		}
	}
	std::printf("replayed %zu inputs\n", count);
	return count > 0 ? 0 : 1;
}
