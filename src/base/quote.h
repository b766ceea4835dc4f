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

// Whether a code point is printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrintable(char32_t r);

}  // namespace stormtap
