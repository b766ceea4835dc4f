// The one HTTP-date writer and reader.
#include "base/http_date.h"

#include <gtest/gtest.h>

namespace stormtap {
namespace {

// Formatting is checked at the epoch, at a leap day and at one fixed instant.
TEST(HttpDate, ParseAndFormat) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
  // All three HTTP-date forms parse to the same instant, and so does a lowercase day and month.
  for (const char* s :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994", "sun, 06 nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(ParseHttpDate(s), 784111777) << s;
  }
  for (const char* s :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMTx",
        "1994-11-06T08:49:37Z"}) {
    // A missing or non-GMT zone, an unpadded day, an impossible date, hour 24, trailing bytes and
    // ISO 8601 text all fail to parse.
    EXPECT_FALSE(ParseHttpDate(s)) << s;
  }
}

}  // namespace
}  // namespace stormtap
