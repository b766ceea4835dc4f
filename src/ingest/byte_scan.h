// Byte scans shared by the access-line scanner and the compiled log formats:
// the hot loops of reading a quoted field, sixteen bytes at a time where the
// processor allows.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stormtap {

// Position of the first '"' or '\\' at or after p in base[0, n), or n.
inline size_t QuoteOrBackslash(const char* base, size_t p, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; p + 16 <= n; p += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p));
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; p < n; ++p) {
    if (base[p] == '"' || base[p] == '\\') return p;
  }
  return n;
}

// Position of the first byte c at or after p in base[0, n), or n.
inline size_t FindByte(const char* base, size_t p, size_t n, char c) {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(c);
  for (; p + 16 <= n; p += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, want));
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; p < n; ++p) {
    if (base[p] == c) return p;
  }
  return n;
}

// The quoted text starting at p (just past its opening quote): each item is
// a byte other than '"' and '\\', or a backslash with the byte after it when
// that is not a line feed. Returns the position of the closing quote, or npos
// when the text is not closed. One pass over the text.
inline size_t QuotedEnd(std::string_view s, size_t p) {
  const char* const base = s.data();
  const size_t n = s.size();
  for (;;) {
    p = QuoteOrBackslash(base, p, n);
    if (p >= n) return std::string_view::npos;
    if (base[p] == '"') return p;
    if (p + 1 >= n || base[p + 1] == '\n') return std::string_view::npos;
    p += 2;
  }
}

}  // namespace stormtap
