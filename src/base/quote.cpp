#include "base/quote.h"

#include <cstdint>
#include <iterator>

namespace stormtap {
namespace {

#include "base/unicode_tables.inc"

// One step of UTF-8 decoding: the code point and the bytes it takes, or
// ok == false with width 1 for a byte that does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct Decoded {
  char32_t r;
  size_t width;
  bool ok;
};

Decoded Decode(std::string_view s, size_t i) {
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

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

std::string QuoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        AppendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const Decoded d = Decode(s, i);
    if (!d.ok) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (IsPrintable(d.r)) {
      out.append(s.substr(i, d.width));
    } else if (d.r < 0x10000) {
      out += "\\u";
      AppendHex(out, d.r, 4);
    } else {
      out += "\\U";
      AppendHex(out, d.r, 8);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  size_t lo = 0, hi = std::size(kPrintableRanges);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (kPrintableRanges[mid].hi < r) {
      lo = mid + 1;
    } else if (kPrintableRanges[mid].lo > r) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

std::string Quote(std::string_view s) { return QuoteBytes(s); }

std::string QuoteN(std::string_view s, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < s.size(); ++n)
    i += Decode(s, i).width;
  return QuoteBytes(s.substr(0, i));
}

}  // namespace stormtap
