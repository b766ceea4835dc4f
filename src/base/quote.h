// Quoting of texts in double quotes with backslash escapes, the way log
// lines and command-line errors show outside input: printable characters as
// they are, everything else escaped, invalid UTF-8 bytes as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace stormtap {

// "%q": the whole text quoted.
std::string Quote(std::string_view s);
// "%.Nq": the first maxChars characters (UTF-8 characters, an invalid byte
// counting as one) quoted; escapes do not count toward the limit.
std::string QuoteN(std::string_view s, size_t max_chars);

// Bytes of a value the user gave that an error message shows.
inline constexpr size_t kShownValueBytes = 200;

// Texts an error message echoes are cut to their first max_bytes bytes (back
// to the start of a UTF-8 character that would not fit whole); a cut text is
// followed by "…" (U+2026).
// QuoteCut: quoted, the mark after the closing quote ("abc"…).
std::string QuoteCut(std::string_view s, size_t max_bytes);
// CutText: as it is, the mark after it (abc…).
std::string CutText(std::string_view s, size_t max_bytes);

// Whether a code point is printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrintable(char32_t r);

}  // namespace stormtap
