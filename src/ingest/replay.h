// The replay clock: plays past log lines back at their own pace. It starts at
// the first line's time and runs `speed` times faster than real time; a line
// enters the store when the clock reaches its timestamp. Several logs share
// one clock, so their lines interleave by time.
//
// ReplayClock is safe for concurrent use: every follower of a replay shares
// one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/time.h"

namespace stormtap {

class ReplayClock {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest pause in the log that is played out, in replay time; a longer
  // one is cut to this, so a quiet night does not stall the show.
  static constexpr std::chrono::nanoseconds kMaxGap = std::chrono::seconds(10);

  // speed > 0: replay seconds per real second. A wait too long to count in
  // nanoseconds is taken as the longest that can (-replay refuses speeds
  // below kMinReplaySpeed, config/flags.h, so none is that slow).
  explicit ReplayClock(double speed);
  ReplayClock(const ReplayClock&) = delete;
  ReplayClock& operator=(const ReplayClock&) = delete;

  double speed() const { return speed_; }

  // How long, in real time, a line stamped `at` still waits at `now`: zero
  // when the clock has reached it (lines out of order enter at once). The
  // first call starts the clock at `at`.
  //
  // A line more than kMaxGap ahead of the clock (a pause, or a stray line
  // dated years ahead) waits kMaxGap of replay time and enters; the clock
  // moves on by that much only. When the next line that is not that one's
  // time is also beyond kMaxGap, the pause was real and the clock goes to
  // the end of the pause (the earlier of the two times); when it is near the
  // clock, the far line was a stray and is forgotten.
  std::chrono::nanoseconds DelayAt(const Timestamp& at, Clock::time_point now);

  // Blocks until a line stamped `at` may enter. False when stop fired first.
  bool Await(std::stop_token stop, const Timestamp& at);

  // The clock's time at `now`, shown in the first line's UTC offset; nullopt
  // before the first line.
  std::optional<Timestamp> NowAt(Clock::time_point now) const;

  // Each replayed log registers once and reports, once, when it first
  // reached its end; from then on its lines are followed live. The replay is
  // live when every registered log has.
  void Register();
  void ReachedEnd();
  bool live() const;

 private:
  int64_t ReplayNanosLocked(Clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const double speed_;
  mutable absl::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  // The replay time (ns since the epoch) at base_wall_; the clock moves
  // forward from there at speed_.
  int64_t base_nanos_ ABSL_GUARDED_BY(mu_) = 0;
  Clock::time_point base_wall_ ABSL_GUARDED_BY(mu_);
  int32_t offset_ ABSL_GUARDED_BY(mu_) = 0;
  // A line beyond kMaxGap was seen: its time, and the replay time at which
  // it enters (the clock then plus kMaxGap).
  bool far_pending_ ABSL_GUARDED_BY(mu_) = false;
  int64_t far_target_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t far_due_ ABSL_GUARDED_BY(mu_) = 0;
  int inputs_ ABSL_GUARDED_BY(mu_) = 0;
  int ended_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace stormtap
