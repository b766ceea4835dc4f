#include "ingest/replay.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/expression.h"
#include "base/mutex_lock.h"
#include "ingest/exclusions.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;
using Clock = ReplayClock::Clock;

Timestamp At(int64_t unix_seconds, int32_t offset = 3600) {
  Timestamp t;
  t.unix_seconds = unix_seconds;
  t.offset = offset;
  return t;
}

TEST(ReplayClockTest, PacesLinesAtTheGivenSpeed) {
  ReplayClock clock(10);
  const Clock::time_point t0 = Clock::time_point() + 1h;
  EXPECT_EQ(clock.DelayAt(At(1000), t0), 0ns);  // the first line starts it
  EXPECT_EQ(clock.DelayAt(At(1001), t0), 100ms);
  EXPECT_EQ(clock.DelayAt(At(1001), t0 + 100ms), 0ns);
  EXPECT_EQ(clock.DelayAt(At(1003), t0 + 100ms), 200ms);
  // Out of order: behind the clock, so it enters at once.
  EXPECT_EQ(clock.DelayAt(At(999), t0 + 100ms), 0ns);
  const std::optional<Timestamp> now = clock.NowAt(t0 + 150ms);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->unix_seconds, 1001);
  EXPECT_EQ(now->nsec, 500000000);
  EXPECT_EQ(now->offset, 3600);  // shown in the first line's offset
}

TEST(ReplayClockTest, CutsLongPausesToTheMaximumGap) {
  ReplayClock clock(2);
  const Clock::time_point t0 = Clock::time_point() + 1h;
  EXPECT_EQ(clock.DelayAt(At(0), t0), 0ns);
  // An hour of silence waits kMaxGap of replay time: 10 s at 2x is 5 s.
  EXPECT_EQ(clock.DelayAt(At(3600), t0), 5s);
  // The clock moved: a line just after that pause is paced from there.
  EXPECT_EQ(clock.DelayAt(At(3600), t0 + 5s), 0ns);
  EXPECT_EQ(clock.DelayAt(At(3601), t0 + 5s), 500ms);
  EXPECT_EQ(clock.NowAt(t0 + 5s)->unix_seconds, 3600);
}

TEST(ReplayClockTest, LiveWhenEveryLogReachedItsEnd) {
  ReplayClock clock(1);
  EXPECT_FALSE(clock.NowAt(Clock::now()).has_value());
  EXPECT_FALSE(clock.live());
  clock.Register();
  clock.Register();
  clock.ReachedEnd();
  EXPECT_FALSE(clock.live());
  clock.ReachedEnd();
  EXPECT_TRUE(clock.live());
}

TEST(ReplayClockTest, AwaitReturnsFalseOnStop) {
  ReplayClock clock(1);
  std::stop_source stop;
  EXPECT_TRUE(clock.Await(stop.get_token(), At(0)));
  stop.request_stop();
  EXPECT_FALSE(clock.Await(stop.get_token(), At(100000)));
}

TEST(ExclusionsTest, MatchesEachFieldAsParsed) {
  struct Case {
    const char* path_re;
    const char* ua_re;
    const char* ip_re;
    bool excluded;
  };
  Conn c;
  c.ip = "10.1.2.3";
  c.path = "/healthz?full=1";
  c.ua = "Prometheus/2.45";
  const Case cases[] = {
      {"^/healthz", "", "", true},    // anchored at the start
      {"healthz", "", "", true},      // unanchored
      {"^/healthz$", "", "", false},  // anchored at both ends
      {"^/api/", "", "", false},
      {"", "(?i)prometheus", "", true},  // case folding in the expression
      {"", "^Mozilla", "", false},
      {"", "", "^10\\.", true},
      {"", "", "^10\\.1\\.2\\.30$", false},
      {"^/nope", "^nope", "^192\\.", false},
      {"", "", "", false},  // nothing set: nothing excluded
  };
  for (const Case& k : cases) {
    absl::StatusOr<std::unique_ptr<Exclusions>> e =
        Exclusions::Make(k.path_re, k.ua_re, k.ip_re);
    ASSERT_TRUE(e.ok()) << e.status();
    EXPECT_EQ((*e)->Excludes(c), k.excluded)
        << k.path_re << " | " << k.ua_re << " | " << k.ip_re;
  }
}

TEST(ExclusionsTest, BadExpressionCarriesTheReason) {
  absl::StatusOr<std::unique_ptr<Exclusions>> e = Exclusions::Make("", "(", "");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message(), "missing ): (");
  EXPECT_TRUE(CheckExpression("a+").ok());
  EXPECT_FALSE(CheckExpression("a**").ok());
}

}  // namespace
}  // namespace stormtap
