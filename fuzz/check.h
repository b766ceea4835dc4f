// What the fuzz targets share: a check that aborts with a message (so
// libFuzzer keeps the input), and strict readers for JSON texts and UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// The condition text and a printf-style message go to stderr before abort. The do-while(0) makes
// the macro one statement, so it works in an unbraced if/else. At least a format string must
// follow cond.
#define FUZZ_CHECK(cond, ...)                                               \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::fprintf(stderr, __VA_ARGS__);                                    \
      std::fputc('\n', stderr);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

namespace fuzzcheck {

// Length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), 0
// when s[i] does not begin one. ASCII counts as a sequence of 1.
inline size_t Utf8Seq(std::string_view s, size_t i, char32_t* cp = nullptr) {
  // b(k) reads s[i+k] as unsigned. Each branch checks left before reading past b(0), and the
  // caller must pass i < s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char b0 = b(0);
  auto inr = [](unsigned char v, unsigned lo, unsigned hi) {
    return v >= lo && v <= hi;
  };
  size_t n = 0;
  char32_t v = 0;
  if (b0 < 0x80) {
    n = 1;
    v = b0;
  } else if (inr(b0, 0xC2, 0xDF)) {
    if (left >= 2 && inr(b(1), 0x80, 0xBF))
      n = 2, v = ((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  } else if (inr(b0, 0xE0, 0xEF)) {
    // After E0 the second byte must be A0..BF, which rejects overlong forms. After ED it must be
    // 80..9F, which rejects surrogates; for example, ED A0 80, which would be U+D800, returns 0.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && inr(b(1), lo, hi) && inr(b(2), 0x80, 0xBF))
      n = 3, v = ((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  } else if (inr(b0, 0xF0, 0xF4)) {
    // After F0 the second byte must be 90..BF, which rejects overlong forms. After F4 it may be at
    // most 8F, which caps the result at U+10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && inr(b(1), lo, hi) && inr(b(2), 0x80, 0xBF) &&
        inr(b(3), 0x80, 0xBF))
      n = 4, v = ((b0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) |
                 ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
  // cp is written only on success, so a failed call leaves the caller's value as it was.
  if (n != 0 && cp != nullptr) *cp = v;
  return n;
}

// Encodes c in 1 to 4 bytes by its range; for example, U+00E9 becomes C3 A9. No range check is
// made; string() passes only code points it has already checked for surrogates.
inline void PutUtF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A strict JSON reader (RFC 8259): it validates and, for strings, decodes.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // One JSON string starting at the current position; nullopt when it is not
  // one. Raw bytes must be well-formed UTF-8, escapes complete, surrogates
  // paired.
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (p_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return out;
      }
      // Raw bytes below 0x20 end the string as invalid; JSON requires them to be escaped.
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (++p_ >= s_.size()) return std::nullopt;
        const char e = s_[p_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto u = hex4();
            if (!u) return std::nullopt;
            char32_t cp = *u;
            // A low surrogate with no high surrogate before it is rejected.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!eat('\\') || !eat('u')) return std::nullopt;
              auto lo = hex4();
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
              // Joins a surrogate pair; for example, D83D DE00 gives 0x10000 + (0x3D << 10) +
              // 0x200 = U+1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            PutUtF8(out, cp);
            break;
          }
          default:
            return std::nullopt;
        }
        continue;
      }
      // Any byte outside an escape must begin a complete, well-formed UTF-8 sequence, which is
      // copied as it is.
      const size_t n = Utf8Seq(s_, p_);
      if (n == 0) return std::nullopt;
      out.append(s_.substr(p_, n));
      p_ += n;
    }
    // Input ran out before a closing quote.
    return std::nullopt;
  }

  // One number by the JSON grammar; its text.
  std::optional<std::string_view> number() {
    const size_t start = p_;
    // An optional minus, then a lone 0 or one or more digits. For "01", reading stops after the 0,
    // and the leftover 1 then makes AtEnd false in IsJson.
    eat('-');
    if (eat('0')) {
    } else if (digits() == 0) {
      return std::nullopt;
    }
    // A decimal point needs at least one digit after it, so "1." fails.
    if (eat('.') && digits() == 0) return std::nullopt;
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      // The exponent sign is optional, and at most one of + or - is taken.
      if (!eat('+')) eat('-');
      if (digits() == 0) return std::nullopt;
    }
    return s_.substr(start, p_ - start);
  }

  // Any value, with nesting bounded.
  bool value(int depth = 0) {
    // Nesting deeper than 64 levels fails, which bounds the recursion on hostile input.
    if (depth > 64) return false;
    // Whitespace is never skipped, so only compact JSON passes; a space between tokens makes value
    // fail or leaves AtEnd false.
    const char c = peek();
    if (c == '"') return string().has_value();
    if (c == '{') {
      ++p_;
      if (eat('}')) return true;
      do {
        if (!string() || !eat(':') || !value(depth + 1)) return false;
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++p_;
      if (eat(']')) return true;
      do {
        if (!value(depth + 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    // The literals match by exact bytes; for example, "True" falls through to number() and fails.
    if (literal("true") || literal("false") || literal("null")) return true;
    return number().has_value();
  }

  bool AtEnd() const { return p_ == s_.size(); }

 private:
  // Returns '\0' past the end, which is why eat also checks the bound: a real NUL byte in the text
  // is then not confused with the end.
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || p_ >= s_.size()) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  size_t digits() {
    size_t n = 0;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_, ++n;
    return n;
  }
  std::optional<char32_t> hex4() {
    // Fewer than four characters left fails before anything is read.
    if (s_.size() - p_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[p_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      // Accumulates one hex digit at a time; for example, "00e9" gives 0xE9.
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  std::string_view s_;
  size_t p_ = 0;
};

// The whole text is exactly one JSON value.
inline bool IsJson(std::string_view s) {
  JsonReader r(s);
  // AtEnd rejects trailing bytes, so "1 2" or "{}x" is not one JSON value.
  return r.value() && r.AtEnd();
}

}  // namespace fuzzcheck
