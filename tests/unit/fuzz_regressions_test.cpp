// Inputs the fuzz targets under fuzz/ found to break something, kept as
// regression tests. Some faults are undefined behaviour that only the
// sanitizer build (make sanitize) turns into a failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace stormtap {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Instants at the ends of the int64 range have no RFC 3339 form; shifting
// them by their offset or rounding them to days must not overflow.
TEST(FuzzRegressions, RFC3339AtTheEndsOfTheInstantRange) {
  struct Case {
    int64_t unix_seconds;
    int32_t offset;
  };
  for (const Case c :
       {Case{kMax - 2, 65279}, Case{kMax, 0}, Case{kMax, 86399}, Case{kMin, 0},
        Case{kMin, -1}, Case{kMin + 1, -86399}, Case{kMin, 3600}}) {
    SCOPED_TRACE(testing::Message()
                 << c.unix_seconds << " offset " << c.offset);
    Timestamp t;
    t.unix_seconds = c.unix_seconds;
    t.offset = c.offset;
    std::string out = "x";
    EXPECT_FALSE(AppendRfc3339(out, t));
    EXPECT_EQ(out, "x");
  }
}

TEST(FuzzRegressions, JSONTimeAtTheEndsOfTheInstantRangeIsTheNearestShownTime) {
  struct Case {
    int64_t unix_seconds;
    int32_t offset;
    const char* want;
  };
  for (const Case c :
       {Case{kMax - 2, 65279, "\"9999-12-31T23:59:59.999999999Z\""},
        Case{kMax, 0, "\"9999-12-31T23:59:59.999999999Z\""},
        Case{kMin, 0, "\"0000-01-01T00:00:00Z\""},
        Case{kMin, -3600, "\"0000-01-01T00:00:00Z\""}}) {
    SCOPED_TRACE(testing::Message()
                 << c.unix_seconds << " offset " << c.offset);
    Timestamp t;
    t.unix_seconds = c.unix_seconds;
    t.offset = c.offset;
    std::string out;
    AppendTime(out, t);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace stormtap
