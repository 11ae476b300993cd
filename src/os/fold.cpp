// Case folding of file names for job keys: the letters that have a lower
// case in the scripts folders that ignore case most often meet (exFAT,
// FAT and NTFS fold these the same way).
#include "os/names.hpp"

namespace lumacut::os {

namespace {

char32_t folded(char32_t c)
{
	if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
		(c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A))
		return c + 0x20;
	if (c >= 0x400 && c <= 0x40F)
		return c + 0x50;
	if (c == 0x178)
		return 0xFF;
	// Latin Extended-A pairs capital and small letters next to each other:
	// capitals on even code points, except from U+0139 to U+0148 and from
	// U+0179 to U+017E, where they sit on odd ones.
	if (c >= 0x100 && c <= 0x17F && c != 0x138 && c != 0x149 && c != 0x17F) {
		const bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
		return (c % 2 == 1) == odd_capitals ? c + 1 : c;
	}
	return c;
}

// A byte that starts no UTF-8 sequence, lifted above every code point so
// that it keys neither as the letter of that number nor folded.
constexpr char32_t kLoneByte = 0x110000;

// The code point at name[i], or the lone byte there; i moves past it.
char32_t decode(const unsigned char *s, std::size_t n, std::size_t &i)
{
	const unsigned char b = s[i];
	const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
	if (length == 1 || length == 0 || i + length > n) {
		++i;
		return length == 1 ? b : kLoneByte + b;
	}
	char32_t c = b & (0x7F >> length);
	for (std::size_t k = 1; k < length; ++k) {
		if ((s[i + k] & 0xC0) != 0x80) {
			++i;
			return kLoneByte + b;
		}
		c = c << 6 | (s[i + k] & 0x3F);
	}
	i += length;
	return c;
}

} // namespace

std::uint64_t folded_name_hash(const char *name, std::size_t n, std::uint64_t h)
{
	const auto *s = reinterpret_cast<const unsigned char *>(name);
	for (std::size_t i = 0; i < n;) {
		const char32_t c = folded(decode(s, n, i));
		h = fnv1a(&c, sizeof c, h);
	}
	return h;
}

} // namespace lumacut::os
