// Byte scans shared by the access-line scanner and the compiled log formats:
// the hot loops of reading a quoted field, sixteen bytes at a time where the
// processor allows.
#pragma once

#include <cstddef>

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

}  // namespace stormtap
