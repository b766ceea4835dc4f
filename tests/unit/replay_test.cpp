#include "ingest/replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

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

// Lines far ahead of the clock, step by step: each step asks for one line at
// a moment after the start; the clock at the last step is then checked.
TEST(ReplayClockTest, FarAheadLines) {
  constexpr int64_t kCentury = int64_t{100} * 365 * 86400;
  struct Step {
    int64_t at;                    // the line's time, seconds
    std::chrono::nanoseconds now;  // real time since the first line
    std::chrono::nanoseconds want;
  };
  struct Case {
    const char* name;
    double speed;
    std::vector<Step> steps;  // after the first line, At(1000) at 0
    int64_t clock_after;      // the clock's second at the last step
  } cases[] = {
      {"a line a century ahead waits the cut pause, the clock stays",
       10,
       {{1000 + kCentury, 0s, 1s},
        {1000 + kCentury, 1s, 0ns},
        {1002, 1s, 0ns},  // the clock went on by the 10 s cut only
        {1012, 1s, 200ms}},
       1010},
      {"a real pause: the next line beyond it moves the clock there",
       10,
       {{9000, 0s, 1s}, {9000, 1s, 0ns}, {9001, 1s, 100ms}},
       9000},
      {"two lines far ahead at once: the earlier ends the pause",
       10,
       {{9005, 0s, 1s},
        {9000, 500ms, 500ms},
        {9000, 1s, 0ns},
        {9005, 1s, 500ms}},
       9000},
      {"a stray, lines near the clock, then a real pause",
       1,
       {{1000 + kCentury, 0s, 10s},
        {1000 + kCentury, 10s, 0ns},
        {1011, 10s, 1s},
        {5000, 11s, 10s},
        {5000, 21s, 0ns},
        {5001, 21s, 1s}},
       5000},
      {"a line dated at the edge of time does not overflow",
       1,
       {{int64_t{253402300799}, 0s, 10s}, {1001, 10s, 0ns}},
       1010},
      {"a speed too slow to count in nanoseconds waits, never enters early",
       1e-10,
       {{1001, 0s, std::chrono::nanoseconds(int64_t{4600000000} * 1000000000)}},
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayClock clock(c.speed);
    const Clock::time_point t0 = Clock::time_point() + 1h;
    ASSERT_EQ(clock.DelayAt(At(1000), t0), 0ns);
    for (const Step& s : c.steps) {
      EXPECT_EQ(clock.DelayAt(At(s.at), t0 + s.now), s.want)
          << "line at " << s.at << ", " << s.now.count() << " ns in";
    }
    EXPECT_EQ(clock.NowAt(t0 + c.steps.back().now)->unix_seconds,
              c.clock_after);
  }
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
