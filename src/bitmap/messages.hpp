// The loader's three messages, in every form the tool prints them. On a
// file or a pipe they are always the Shift_JIS (code page 932) bytes the
// tool has always written; a UTF-8 terminal gets UTF-8 and a Windows
// console UTF-16. All are byte escapes, so no editor or compiler setting can
// re-encode them, and a static build needs no conversion module.
#pragma once

#include "console/output.hpp"

#include <string_view>

namespace lumacut {

struct MessageText {
	std::string_view shift_jis;
	std::string_view utf8;
	std::u16string_view utf16;
};

// "ファイル読み込みのエラー\n"
inline constexpr MessageText kReadError{
	"\x83\x74\x83\x40\x83\x43\x83\x8b\x93\xc7\x82\xdd\x8d\x9e\x82\xdd"
	"\x82\xcc\x83\x47\x83\x89\x81\x5b\n",
	"\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe8\xaa\xad\xe3\x81\xbf"
	"\xe8\xbe\xbc\xe3\x81\xbf\xe3\x81\xae\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc\n",
	u"\u30d5\u30a1\u30a4\u30eb\u8aad\u307f\u8fbc\u307f\u306e\u30a8\u30e9\u30fc\n",
};

// " はBMPフォーマットではありません", after the path and with no line end.
inline constexpr MessageText kNotBitmap{
	" \x82\xcd" "BMP" "\x83\x74\x83\x48\x81\x5b\x83\x7d\x83\x62\x83\x67"
	"\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1",
	" \xe3\x81\xaf" "BMP" "\xe3\x83\x95\xe3\x82\xa9\xe3\x83\xbc\xe3\x83\x9e\xe3\x83\x83"
	"\xe3\x83\x88\xe3\x81\xa7\xe3\x81\xaf\xe3\x81\x82\xe3\x82\x8a\xe3\x81\xbe\xe3\x81\x9b\xe3\x82\x93",
	u" \u306f" "BMP" u"\u30d5\u30a9\u30fc\u30de\u30c3\u30c8\u3067\u306f\u3042\u308a\u307e\u305b\u3093",
};

// "24bitカラー以外は扱えません\n"
inline constexpr MessageText kNot24Bit{
	"24bit" "\x83\x4a\x83\x89\x81\x5b\x88\xc8\x8a\x4f\x82\xcd\x88\xb5\x82\xa6"
	"\x82\xdc\x82\xb9\x82\xf1\n",
	"24bit" "\xe3\x82\xab\xe3\x83\xa9\xe3\x83\xbc\xe4\xbb\xa5\xe5\xa4\x96\xe3\x81\xaf"
	"\xe6\x89\xb1\xe3\x81\x88\xe3\x81\xbe\xe3\x81\x9b\xe3\x82\x93\n",
	u"24bit\u30ab\u30e9\u30fc\u4ee5\u5916\u306f\u6271\u3048\u307e\u305b\u3093\n",
};

// How the messages reach the reader. write_wide hands UTF-16 text to a
// Windows console; print_message flushes the output first so the order
// holds.
struct MessageStyle {
	enum Charset { shift_jis, utf8, utf16 } charset = shift_jis;
	void (*write_wide)(std::u16string_view text) = nullptr;
};

void print_message(Output &out, const MessageText &message, const MessageStyle &style);

} // namespace lumacut
