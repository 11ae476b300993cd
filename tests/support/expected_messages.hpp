// The console texts the tool must print, written out again apart from its
// own constants, so that a slip in either shows.
#pragma once

#include <string>

namespace lumacut::test {

inline const std::string kUsage = "Usage : lumacut in.bmp line.csv 'x'(or 'y') n \n";

// Shift_JIS (code page 932), as files and pipes receive them.
inline const std::string kReadError = "\x83\x74\x83\x40\x83\x43\x83\x8b\x93\xc7\x82\xdd\x8d\x9e\x82\xdd"
				      "\x82\xcc\x83\x47\x83\x89\x81\x5b\n";
inline const std::string kNotBitmap = " \x82\xcd" "BMP" "\x83\x74\x83\x48\x81\x5b\x83\x7d\x83\x62\x83\x67"
				      "\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
inline const std::string kNot24Bit = "24bit" "\x83\x4a\x83\x89\x81\x5b\x88\xc8\x8a\x4f\x82\xcd\x88\xb5"
				     "\x82\xa6\x82\xdc\x82\xb9\x82\xf1\n";

// UTF-8, as a UTF-8 terminal receives them.
inline const std::string kReadErrorUtf8 = "\u30d5\u30a1\u30a4\u30eb\u8aad\u307f\u8fbc\u307f\u306e\u30a8\u30e9\u30fc\n";
inline const std::string kNotBitmapUtf8 = " \u306f" "BMP" "\u30d5\u30a9\u30fc\u30de\u30c3\u30c8\u3067\u306f\u3042\u308a\u307e\u305b\u3093";
inline const std::string kNot24BitUtf8 = "24bit\u30ab\u30e9\u30fc\u4ee5\u5916\u306f\u6271\u3048\u307e\u305b\u3093\n";

} // namespace lumacut::test
