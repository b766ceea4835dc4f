#include "base/numbers.h"

namespace stormtap {

std::optional<uint64_t> ParseDecimal(std::string_view digits, uint64_t max,
                                     Overflow overflow) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  // Up to 19 digits cannot overflow 64 bits, and the value only grows digit
  // by digit: it passed max on the way exactly when it ends above it.
  constexpr size_t kSafeDigits = 19;
  if (digits.size() <= kSafeDigits) {
    for (const char c : digits) {
      const unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
      if (d > 9) return std::nullopt;
      value = value * 10 + d;
    }
    if (value <= max) return value;
    if (overflow == Overflow::kFail) return std::nullopt;
    return max;
  }
  bool over = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (over) continue;  // every byte must still be a digit
    if (value > (max - d) / 10 || value * 10 + d > max) {
      over = true;
      continue;
    }
    value = value * 10 + d;
  }
  if (!over) return value;
  if (overflow == Overflow::kFail) return std::nullopt;
  return max;
}

size_t LeadingDigits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

}  // namespace stormtap
