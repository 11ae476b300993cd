// Case folding of file names for job keys and for telling two spellings of
// one name apart.
#include "os/identity.hpp"

namespace lumacut::os {

namespace {

// Letters a folder that ignores case takes for one fold to one: exFAT and
// NTFS compare names by their capitals (an up-case table), so a letter
// folds with every letter of the same capital. A capital maps to its small
// letter; a small letter whose capital is shared (dotless i, long s, final
// sigma) maps to the small letter of that capital.
struct Range {
	char32_t first, last;
	enum Kind { shift, even, odd } kind; // shift: + delta; even/odd: capitals there, small letters next
	char32_t delta;
};

constexpr Range kRanges[] = {
	{0x0041, 0x005A, Range::shift, 0x20},    // Basic Latin
	{0x00C0, 0x00D6, Range::shift, 0x20},    // Latin-1, without the multiplication sign
	{0x00D8, 0x00DE, Range::shift, 0x20},
	{0x0100, 0x012F, Range::even, 0},        // Latin Extended-A
	{0x0132, 0x0137, Range::even, 0},
	{0x0139, 0x0148, Range::odd, 0},
	{0x014A, 0x0177, Range::even, 0},
	{0x0179, 0x017E, Range::odd, 0},
	{0x01CD, 0x01DC, Range::odd, 0},         // Latin Extended-B, its regular runs
	{0x01DE, 0x01EF, Range::even, 0},
	{0x01F4, 0x01F5, Range::even, 0},
	{0x01F8, 0x021F, Range::even, 0},
	{0x0222, 0x0233, Range::even, 0},
	{0x0246, 0x024F, Range::even, 0},
	{0x0370, 0x0373, Range::even, 0},        // Greek
	{0x0376, 0x0377, Range::even, 0},
	{0x0388, 0x038A, Range::shift, 0x25},
	{0x038E, 0x038F, Range::shift, 0x3F},
	{0x0391, 0x03A1, Range::shift, 0x20},
	{0x03A3, 0x03AB, Range::shift, 0x20},
	{0x03D8, 0x03EF, Range::even, 0},
	{0x03F7, 0x03F8, Range::odd, 0},
	{0x03FA, 0x03FB, Range::even, 0},
	{0x03FD, 0x03FF, Range::shift, static_cast<char32_t>(-0x82)},
	{0x0400, 0x040F, Range::shift, 0x50},    // Cyrillic
	{0x0410, 0x042F, Range::shift, 0x20},
	{0x0460, 0x0481, Range::even, 0},
	{0x048A, 0x04BF, Range::even, 0},
	{0x04C1, 0x04CE, Range::odd, 0},
	{0x04D0, 0x052F, Range::even, 0},
	{0x0531, 0x0556, Range::shift, 0x30},    // Armenian
	{0x10A0, 0x10C5, Range::shift, 0x1C60},  // Georgian
	{0x13A0, 0x13EF, Range::shift, 0x97D0},  // Cherokee
	{0x13F0, 0x13F5, Range::shift, 8},
	{0x1E00, 0x1E95, Range::even, 0},        // Latin Extended Additional
	{0x1EA0, 0x1EFF, Range::even, 0},
	{0x1F08, 0x1F0F, Range::shift, static_cast<char32_t>(-8)}, // Greek Extended
	{0x1F18, 0x1F1D, Range::shift, static_cast<char32_t>(-8)},
	{0x1F28, 0x1F2F, Range::shift, static_cast<char32_t>(-8)},
	{0x1F38, 0x1F3F, Range::shift, static_cast<char32_t>(-8)},
	{0x1F48, 0x1F4D, Range::shift, static_cast<char32_t>(-8)},
	{0x1F68, 0x1F6F, Range::shift, static_cast<char32_t>(-8)},
	{0x2160, 0x216F, Range::shift, 0x10},    // Roman numerals
	{0x24B6, 0x24CF, Range::shift, 0x1A},    // circled letters
	{0x2C00, 0x2C2F, Range::shift, 0x30},    // Glagolitic
	{0x2C60, 0x2C61, Range::even, 0},        // Latin Extended-C
	{0x2C67, 0x2C6C, Range::odd, 0},
	{0x2C80, 0x2CE3, Range::even, 0},        // Coptic
	{0xA640, 0xA66D, Range::even, 0},        // Cyrillic Extended-B
	{0xA680, 0xA69B, Range::even, 0},
	{0xA722, 0xA72F, Range::even, 0},        // Latin Extended-D
	{0xA732, 0xA76F, Range::even, 0},
	{0xA77E, 0xA787, Range::even, 0},
	{0xA790, 0xA793, Range::even, 0},
	{0xA796, 0xA7A9, Range::even, 0},
	{0xFF21, 0xFF3A, Range::shift, 0x20},    // fullwidth Latin
};

struct Single {
	char32_t from, to;
};

constexpr Single kSingles[] = {
	{0x00B5, 0x03BC}, // micro sign: capital mu
	{0x0131, 0x0069}, // dotless i: capital I (dotted capital I stays apart)
	{0x0178, 0x00FF}, {0x017F, 0x0073}, {0x0243, 0x0180},
	{0x01C4, 0x01C6}, {0x01C5, 0x01C6}, {0x01C7, 0x01C9}, {0x01C8, 0x01C9}, // DŽ, Dž, LJ, Lj
	{0x01CA, 0x01CC}, {0x01CB, 0x01CC}, {0x01F1, 0x01F3}, {0x01F2, 0x01F3}, // NJ, Nj, DZ, Dz
	{0x0386, 0x03AC}, {0x038C, 0x03CC}, {0x03C2, 0x03C3}, // tonos, final sigma
	{0x03D0, 0x03B2}, {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0},
	{0x03F0, 0x03BA}, {0x03F1, 0x03C1}, {0x03F5, 0x03B5},
	{0x04C0, 0x04CF}, {0x10C7, 0x2D27}, {0x10CD, 0x2D2D}, {0x1E9B, 0x1E61},
	{0x1F59, 0x1F51}, {0x1F5B, 0x1F53}, {0x1F5D, 0x1F55}, {0x1F5F, 0x1F57},
	{0x2183, 0x2184}, {0x2C72, 0x2C73}, {0x2C75, 0x2C76},
};

char32_t folded(char32_t c)
{
	for (const Single &single : kSingles)
		if (c == single.from)
			return single.to;
	for (const Range &range : kRanges) {
		if (c < range.first || c > range.last)
			continue;
		if (range.kind == Range::shift)
			return c + range.delta;
		const bool capital = (c % 2 == 0) == (range.kind == Range::even);
		return capital ? c + 1 : c;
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
