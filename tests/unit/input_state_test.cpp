// The state one input publishes: its phases and since when, the reason kept
// while waiting, the lines counted on their way to the next observer, and
// readiness over several inputs.
#include "ingest/input_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace stormtap {
namespace {

// Counts what reaches it after the state.
struct Next final : LineObserver {
  // Only the status of each recognised line is kept, so the test can check the order in which
  // lines were passed on.
  void Recognised(std::string_view, int32_t status, int64_t) override {
    statuses.push_back(status);
  }
  void Excluded() override { ++excluded; }
  void Unrecognised() override { ++unrecognised; }
  std::vector<int32_t> statuses;
  int excluded = 0, unrecognised = 0;
};

TEST(InputState, PhasesKeepTheirStartAndTheLatestReason) {
  // Construction records the starting phase and stamps since with the current time, which is not
  // the zero instant here.
  InputState s(InputKind::kFile, "/var/log/a.log", InputPhase::kWaiting);
  const InputReading start = s.Read();
  EXPECT_EQ(start.source, "/var/log/a.log");
  EXPECT_EQ(start.phase, InputPhase::kWaiting);
  EXPECT_EQ(start.reason, "");
  EXPECT_NE(start.since.unix_seconds, Timestamp::kZeroUnix);

  // Still waiting, for another reason: the reason changes, not since.
  s.SetWaiting("open /var/log/a.log: no such file or directory");
  // A second SetWaiting replaces the reason but keeps since, so since marks entry into the phase
  // and not the latest update.
  s.SetWaiting("open /var/log/a.log: permission denied");
  InputReading r = s.Read();
  EXPECT_EQ(r.reason, "open /var/log/a.log: permission denied");
  EXPECT_EQ(r.since, start.since);

  // The sleep makes the next phase's since strictly later than the start, which the comparison of
  // (seconds, nanoseconds) pairs then checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Moving to following clears the reason left by waiting.
  s.SetFollowing();
  r = s.Read();
  EXPECT_EQ(r.phase, InputPhase::kFollowing);
  EXPECT_EQ(r.reason, "");
  EXPECT_GT(std::make_pair(r.since.unix_seconds, r.since.nsec),
            std::make_pair(start.since.unix_seconds, start.since.nsec));

  // SetFinished can carry a reason too, and it is read back like a waiting one.
  s.SetFinished("read -: input/output error");
  r = s.Read();
  EXPECT_EQ(r.phase, InputPhase::kFinished);
  EXPECT_EQ(r.reason, "read -: input/output error");
}

TEST(InputState, CountsEveryLineAndPassesItOn) {
  InputState s(InputKind::kSyslog, "udp://127.0.0.1:514",
               InputPhase::kFollowing);
  // No line has arrived yet, so last_line is empty rather than a zero time.
  EXPECT_EQ(s.Read().last_line, std::nullopt);
  Next next;
  s.set_next(&next);
  // Four lines cover all three outcomes: lines counts every one, unrecognised counts only the
  // Unrecognised call, and each call reaches next exactly once.
  s.Recognised("GET", 200, 5);
  s.Excluded();
  s.Unrecognised();
  s.Recognised("POST", 404, 0);
  const InputReading r = s.Read();
  EXPECT_EQ(r.lines, 4u);
  EXPECT_EQ(r.unrecognised, 1u);
  ASSERT_TRUE(r.last_line.has_value());
  // last_line is stamped at arrival, so it is compared with since within five seconds rather than
  // exactly.
  EXPECT_NEAR(static_cast<double>(r.last_line->unix_seconds),
              static_cast<double>(r.since.unix_seconds), 5);
  EXPECT_EQ(next.statuses, (std::vector<int32_t>{200, 404}));
  EXPECT_EQ(next.excluded, 1);
  EXPECT_EQ(next.unrecognised, 1);
}

TEST(InputStates, ReadInOrderAndReadiness) {
  InputStates states;
  // With no inputs there is nothing to wait for, so readiness holds.
  EXPECT_TRUE(AllInputsReady(states.Read()));  // none: nothing to wait for
  InputState& a = states.Add(InputKind::kFile, "a.log", InputPhase::kWaiting);
  // Add returns a reference to the stored state, and Read lists states in the order they were
  // added.
  InputState& in = states.Add(InputKind::kStdin, "-", InputPhase::kFollowing);
  std::vector<InputReading> r = states.Read();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].source, "a.log");
  EXPECT_EQ(r[1].kind, InputKind::kStdin);
  EXPECT_FALSE(AllInputsReady(r));
  a.SetFollowing();
  EXPECT_TRUE(AllInputsReady(states.Read()));
  in.SetFinished();  // finished is done, not failing
  EXPECT_TRUE(AllInputsReady(states.Read()));
  // Readiness needs every input following or finished; an input that falls back to waiting makes
  // it false again.
  a.SetWaiting("read a.log: is a directory");
  EXPECT_FALSE(AllInputsReady(states.Read()));
}

TEST(InputState, Names) {
  EXPECT_EQ(InputPhaseName(InputPhase::kFollowing), "following");
  EXPECT_EQ(InputPhaseName(InputPhase::kWaiting), "waiting");
  EXPECT_EQ(InputPhaseName(InputPhase::kFinished), "finished");
  EXPECT_EQ(InputKindName(InputKind::kFile), "file");
  EXPECT_EQ(InputKindName(InputKind::kStdin), "stdin");
  EXPECT_EQ(InputKindName(InputKind::kSyslog), "syslog");
}

}  // namespace
}  // namespace stormtap
