/*
 * Checks ParseDecimal, which turns digit text into an optional unsigned value no larger than a
 * given maximum, and LeadingDigits, which counts the digits at the front of a string.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace stormtap {
namespace {

TEST(NumbersTest, ParseDecimal) {
  struct Case {
    std::string_view text;
    uint64_t max;
    Overflow overflow;
    std::optional<uint64_t> want;
  };
  // Above the maximum, kFail gives nullopt and kSaturate clamps to the maximum, but only for text
  // made wholly of ASCII digits: a trailing non-digit fails in either mode, as do signs, spaces,
  // empty text and non-ASCII digits. Leading zeros are accepted.
  const Case cases[] = {
      {"0", UINT64_MAX, Overflow::kFail, 0},
      {"007", UINT64_MAX, Overflow::kFail, 7},
      {"18446744073709551615", UINT64_MAX, Overflow::kFail, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, Overflow::kFail, std::nullopt},
      {"18446744073709551616", UINT64_MAX, Overflow::kSaturate, UINT64_MAX},
      {"65535", 65535, Overflow::kFail, 65535},
      {"65536", 65535, Overflow::kFail, std::nullopt},
      {"9999999999999999999", UINT64_MAX, Overflow::kFail,
       9999999999999999999u},
      {"9999999999999999999", 1000, Overflow::kFail, std::nullopt},
      {"1001x", 1000, Overflow::kSaturate, std::nullopt},
      {"99999999999999999999999", 1000, Overflow::kSaturate, 1000},
      {"99999999999999999999x", 1000, Overflow::kSaturate, std::nullopt},
      {"", UINT64_MAX, Overflow::kFail, std::nullopt},
      {"+1", UINT64_MAX, Overflow::kFail, std::nullopt},
      {"-1", UINT64_MAX, Overflow::kSaturate, std::nullopt},
      {" 1", UINT64_MAX, Overflow::kFail, std::nullopt},
      {"1 ", UINT64_MAX, Overflow::kFail, std::nullopt},
      {"\xd9\xa1", UINT64_MAX, Overflow::kFail, std::nullopt},  // Arabic one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimal(c.text, c.max, c.overflow), c.want) << c.text;
  }
}

TEST(NumbersTest, LeadingDigits) {
  // Counting stops at the first non-digit, so a string that starts with a letter gives 0.
  EXPECT_EQ(LeadingDigits(""), 0u);
  EXPECT_EQ(LeadingDigits("12ab"), 2u);
  EXPECT_EQ(LeadingDigits("x1"), 0u);
  EXPECT_EQ(LeadingDigits("123"), 3u);
}

}  // namespace
}  // namespace stormtap
