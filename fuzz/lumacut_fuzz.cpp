// Fuzz target: the tool's own path from bitmap bytes to profile bytes, with
// the file edges replaced by memory. The input is
//   [bitmap bytes][axis][index text, k bytes][k]
// so the axis and the index are fuzzed along with the data. Inputs too short
// for that trailer are all bitmap, cut with "x" "0".
#include "capture.hpp"
#include "app/lumacut/run.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace lumacut;

struct Input {
	std::span<const std::uint8_t> bitmap;
	char axis = 'x';
	std::string_view index = "0";
};

Input split(std::span<const std::uint8_t> data)
{
	Input in{data};
	if (data.size() < 2)
		return in;
	std::size_t k = data.back() % 16u;
	if (data.size() < k + 2)
		return in;
	std::size_t text_at = data.size() - 1 - k;
	in.index = std::string_view(reinterpret_cast<const char *>(data.data()) + text_at, k);
	in.axis = static_cast<char>(data[text_at - 1]);
	in.bitmap = data.first(text_at - 1);
	return in;
}

void check(bool ok)
{
	if (!ok)
		std::abort();
}

std::size_t lines(const std::string &text)
{
	return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

constexpr std::size_t kFileBlockLines = 6;
constexpr std::size_t kInfoBlockLines = 12;

// A failed load prints one message after as much of the report as it got.
void check_failed_load(const std::string &out)
{
	if (out.ends_with(kNotBitmap.shift_jis)) {
		check(lines(out) == 0);
		return;
	}
	const std::size_t n = lines(out);
	check(n == 1 || n == kFileBlockLines + 1 || n == kFileBlockLines + kInfoBlockLines + 1);
	check(out.ends_with(n == kFileBlockLines + kInfoBlockLines + 1 ? kNot24Bit.shift_jis
								     : kReadError.shift_jis));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	Input in = split({data, size});
	lumacut::test::Capture out;
	std::optional<LoadedBitmap> bitmap = load_bitmap_bytes(in.bitmap, "fuzz.bmp", out.out());
	if (!bitmap) {
		check_failed_load(out.text());
		return 0;
	}
	const std::size_t report = kFileBlockLines + kInfoBlockLines;
	check(lines(out.text()) == report);

	const bool cuts = in.axis == 'x' || in.axis == 'y';
	std::optional<LineProfile> profile =
		cut_line(*bitmap, in.axis, parse_cut_index(in.index), out.out());
	if (!profile) {
		// The cut line, then exactly one message.
		check(cuts && lines(out.text()) == report + 2);
		return 0;
	}
	check(lines(out.text()) == report + (cuts ? 1 : 0));
	const BITMAPINFOHEADER &info = bitmap->info;
	const std::int64_t rows = std::abs(std::int64_t{info.biHeight});
	if (in.axis == 'x')
		check(static_cast<std::int64_t>(profile->size()) == rows);
	else if (in.axis == 'y')
		check(static_cast<std::int64_t>(profile->size()) == info.biWidth);
	else
		check(profile->empty());

	std::string text = format_profile(*profile);
	check(lines(text) == profile->size());
	check(text.size() >= 4 * profile->size() && text.size() <= 6 * profile->size());
	return 0;
}
