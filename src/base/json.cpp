#include "base/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace stormtap {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What to do with each ASCII byte: 0 copy, otherwise the escape's letter
// ('u' for the \u00xx form).
constexpr auto kAsciiEscape = [] {
  struct Table {
    char v[128] = {};
  } t;
  for (int b = 0; b < 0x20; ++b) t.v[b] = 'u';
  const auto set = [&t](unsigned char b, char e) { t.v[b] = e; };
  set('\b', 'b');
  set('\t', 't');
  set('\n', 'n');
  set('\f', 'f');
  set('\r', 'r');
  set('"', '"');
  set('\\', '\\');
  set('<', 'u');
  set('>', 'u');
  set('&', 'u');
  return t;
}();

// The first byte at or after i that is not copied as it is (one with an
// escape in kAsciiEscape, or any byte from 0x80 up), or s.size(). Texts are
// mostly plain ASCII, so runs of it are skipped sixteen bytes at a time.
size_t SkipPlain(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Compared as signed bytes, those from 0x80 up are below 0x20 as well.
    __m128i hit = _mm_cmplt_epi8(v, below);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, less));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, greater));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || kAsciiEscape.v[b] != 0) break;
  }
  return i;
}

}  // namespace

char* WriteJsonString(char* p, std::string_view s) {
  const auto copy = [&p, &s](size_t from, size_t to) {
    std::memcpy(p, s.data() + from, to - from);
    p += to - from;
  };
  *p++ = '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    i = SkipPlain(s, i);
    if (i == s.size()) break;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char esc = kAsciiEscape.v[b];
      if (esc == 0) {
        ++i;
        continue;
      }
      copy(start, i);
      *p++ = '\\';
      if (esc == 'u') {
        std::memcpy(p, "u00", 3);
        p[3] = kHex[b >> 4];
        p[4] = kHex[b & 0xF];
        p += 5;
      } else {
        *p++ = esc;
      }
      start = ++i;
      continue;
    }
    const Utf8Step step = DecodeUtf8(s, i);
    const size_t n = step.width;
    if (!step.ok) {
      copy(start, i);
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      start = ++i;
      continue;
    }
    if (step.rune == 0x2028 || step.rune == 0x2029) {
      copy(start, i);
      std::memcpy(p, step.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  copy(start, s.size());
  *p++ = '"';
  return p;
}

char* WriteJsonTime(char* p, const Timestamp& t) {
  *p++ = '"';
  char* end = WriteRfc3339(p, t);
  if (end == nullptr) {
    Timestamp utc = t;
    utc.offset = 0;
    end = WriteRfc3339(p, utc);
  }
  if (end == nullptr) {
    // Outside the years 0000..9999 even in UTC: the nearest end of the range.
    constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
    Timestamp edge;
    edge.offset = 0;
    if (t.unix_seconds < kFirst) {
      edge.unix_seconds = kFirst;
      edge.nsec = 0;
    } else {
      edge.unix_seconds = kLast;
      edge.nsec = 999999999;
    }
    end = WriteRfc3339(p, edge);
  }
  *end++ = '"';
  return end;
}

char* WriteJsonInt(char* p, int64_t v) {
  return std::to_chars(p, p + kJsonIntMaxBytes, v).ptr;
}

void AppendString(std::string& out, std::string_view s) {
  AppendWritten(out, kJsonMaxEscapedPerByte * s.size() + 2,
                [s](char* p) { return WriteJsonString(p, s); });
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(
      buf, buf + sizeof buf, v,
      exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "e-07" -> "e-7": the exponent carries no leading zero.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' &&
      buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendTime(std::string& out, const Timestamp& t) {
  AppendWritten(out, kJsonTimeMaxBytes,
                [&t](char* p) { return WriteJsonTime(p, t); });
}

}  // namespace stormtap
