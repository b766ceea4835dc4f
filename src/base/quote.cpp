/*
 * Quotes text for log lines and error messages in one pass over the bytes. QuoteBytes escapes
 * ASCII specials and controls inline, and decodes each non-ASCII sequence to decide whether to
 * copy it, escape it by code point or show its lead byte as \xNN. Quote, QuoteN and QuoteCut
 * differ only in how much input they pass to QuoteBytes. CutPoint and the cut mark are shared with
 * CutText, which returns the unquoted prefix.
 */
#include "base/quote.h"

#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace stormtap {
namespace {

#include "base/unicode_tables.inc"

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of v, most significant first: v=0x1F with digits=2 gives
// "1f".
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
      // Controls without a named escape, and DEL, become \xNN: byte 0x01 gives \x01.
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        AppendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    // An invalid sequence shows only its first byte as \xNN; either way i then moves on by the
    // width DecodeUtf8 reports.
    const Utf8Step d = DecodeUtf8(s, i);
    if (!d.ok) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (IsPrintable(d.rune)) {
      out.append(s.substr(i, d.width));
    } else if (d.rune < 0x10000) {
      out += "\\u";
      AppendHex(out, d.rune, 4);
    } else {
      out += "\\U";
      AppendHex(out, d.rune, 8);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

// How many leading bytes of s to show within max_bytes: all of them when
// they fit, else up to the last character that fits whole.
size_t CutPoint(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s.size();
  size_t i = 0;
  while (i < s.size()) {
    const size_t w = DecodeUtf8(s, i).width;
    // Stops before a character that would cross max_bytes: "ab" followed by a 3-byte character
    // with max_bytes 4 gives 2.
    if (i + w > max_bytes) break;
    i += w;
  }
  return i;
}

constexpr std::string_view kCutMark = "\xe2\x80\xa6";  // …

}  // namespace

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The binary search needs kPrintableRanges sorted by lo and non-overlapping, or a rune inside a
  // range can be missed.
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
  // Moves one decoded character per step, so max_chars counts characters rather than bytes.
  for (size_t n = 0; n < max_chars && i < s.size(); ++n)
    i += DecodeUtf8(s, i).width;
  return QuoteBytes(s.substr(0, i));
}

std::string QuoteCut(std::string_view s, size_t max_bytes) {
  const size_t n = CutPoint(s, max_bytes);
  std::string out = QuoteBytes(s.substr(0, n));
  // The mark is added outside the closing quote, and only when bytes were dropped.
  if (n < s.size()) out += kCutMark;
  return out;
}

std::string CutText(std::string_view s, size_t max_bytes) {
  const size_t n = CutPoint(s, max_bytes);
  std::string out(s.substr(0, n));
  if (n < s.size()) out += kCutMark;
  return out;
}

}  // namespace stormtap
