/*
 * Checks the calendar helpers and the RFC 3339 formatting of Timestamp. Day counts must survive a
 * round trip through CivilFromDays and DaysFromCivil, and month lengths must follow the leap-year
 * rules. Formatting trims trailing zeros from the fraction and writes the zone offset.
 * AppendRfc3339 also refuses times it cannot write in four-digit years or with an offset of a day
 * or more.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace stormtap {
namespace {

TEST(TimeFmt, CivilRoundTrip) {
  for (int64_t days : {-719162LL, -1LL, 0LL, 59LL, 11016LL, 2932896LL}) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    EXPECT_EQ(DaysFromCivil(y, m, d), days);
  }
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysInMonth(2024, 2), 29u);
  EXPECT_EQ(DaysInMonth(1900, 2), 28u);
  EXPECT_EQ(DaysInMonth(2000, 2), 29u);
}

TEST(TimeFmt, RFC3339) {
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {{1749888902, 0, 7200}, "2025-06-14T10:15:02+02:00"},
      {{1749888902, 521240000, 7200}, "2025-06-14T10:15:02.52124+02:00"},
      {{1749888902, 1, -19800}, "2025-06-14T02:45:02.000000001-05:30"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendRfc3339(out, c.t));
    EXPECT_EQ(out, c.want);
  }
}

// The refused calls must append nothing to out, since the one accepted call is then compared with
// the whole string.
TEST(TimeFmt, NoRFC3339Form) {
  std::string out;
  EXPECT_FALSE(AppendRfc3339(out, {0, 0, 86400}));
  EXPECT_FALSE(AppendRfc3339(out, {253402300800, 0, 0}));  // year 10000
  EXPECT_FALSE(AppendRfc3339(out, {DaysFromCivil(-1, 12, 31) * 86400, 0, 0}));
  EXPECT_TRUE(AppendRfc3339(out, {Timestamp::kZeroUnix - 1, 0, 0}));
  EXPECT_EQ(out, "0000-12-31T23:59:59Z");
}

}  // namespace
}  // namespace stormtap
