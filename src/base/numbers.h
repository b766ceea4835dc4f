// Decimal numbers read from outside text (options, query strings, headers,
// /proc files): one reader whose overflow rule is the caller's choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace stormtap {

// What happens to a value above the caller's maximum.
enum class Overflow {
  kFail,      // the text is refused
  kSaturate,  // the value becomes the maximum
};

// Reads `digits` as an unsigned decimal made of ASCII digits only (no sign,
// no spaces, at least one digit; leading zeros allowed). nullopt for an empty
// text or any other byte, and for a value above `max` when `overflow` is
// kFail; with kSaturate such a value reads as `max`.
std::optional<uint64_t> ParseDecimal(std::string_view digits,
                                     uint64_t max = UINT64_MAX,
                                     Overflow overflow = Overflow::kFail);

// How many ASCII digits `s` starts with.
size_t LeadingDigits(std::string_view s);

}  // namespace stormtap
