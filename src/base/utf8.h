// UTF-8 decoding, one code point at a time: the one decoder behind the JSON
// writer's escapes and the quoting of texts in log lines and messages.
#pragma once

#include <cstddef>
#include <string_view>

namespace stormtap {

// One step of decoding: the code point and the bytes it takes, or ok == false
// with rune U+FFFD and width 1 for a byte that does not start a valid sequence.
struct Utf8Step {
  char32_t rune;
  size_t width;
  bool ok;
};

// Decodes the sequence at s[i] (i < s.size()). Overlong forms, surrogates,
// values above U+10FFFF and sequences cut short by the end of s are invalid.
inline Utf8Step DecodeUtf8(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1))
      return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      const char32_t r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      const char32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 |
                         (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
    }
  }
  return {0xFFFD, 1, false};
}

}  // namespace stormtap
