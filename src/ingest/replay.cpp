#include "ingest/replay.h"

#include <algorithm>
#include <cmath>

#include "base/mutex_lock.h"
#include "base/wait.h"

namespace stormtap {
namespace {

// Replay times are kept within ±kLimit nanoseconds (about ±146 years from
// 1970), so that the difference of two always fits: a line dated further
// off counts as dated at the edge.
constexpr int64_t kLimit = int64_t{4600000000} * 1000000000;

int64_t NanosOf(const Timestamp& t) {
  constexpr int64_t kLimitSeconds = kLimit / 1000000000 - 1;
  if (t.unix_seconds > kLimitSeconds) return kLimit;
  if (t.unix_seconds < -kLimitSeconds) return -kLimit;
  return t.unix_seconds * 1000000000 + t.nsec;
}

// Real nanoseconds a stretch of replay time takes at `speed`, within range.
std::chrono::nanoseconds RealOf(int64_t replay_nanos, double speed) {
  const double real = std::ceil(static_cast<double>(replay_nanos) / speed);
  return std::chrono::nanoseconds(
      static_cast<int64_t>(std::min(real, static_cast<double>(kLimit))));
}

// A waiting line looks at the clock again at least this often, since
// another log may move the clock forward across a long pause.
constexpr std::chrono::milliseconds kRecheck{50};

// A line due within this much real time enters now: sleeping for less costs
// more than it waits, and a fast replay would fall behind its schedule.
constexpr std::chrono::microseconds kEarly{500};

}  // namespace

ReplayClock::ReplayClock(double speed) : speed_(speed) {}

int64_t ReplayClock::ReplayNanosLocked(Clock::time_point now) const {
  const double real = static_cast<double>((now - base_wall_).count());
  const double nanos = static_cast<double>(base_nanos_) + real * speed_;
  return static_cast<int64_t>(std::clamp(nanos, static_cast<double>(-kLimit),
                                         static_cast<double>(kLimit)));
}

std::chrono::nanoseconds ReplayClock::DelayAt(const Timestamp& at,
                                              Clock::time_point now) {
  const int64_t target = NanosOf(at);
  MutexLock lock(&mu_);
  if (!started_) {
    started_ = true;
    base_nanos_ = target;
    base_wall_ = now;
    offset_ = at.offset;
    return std::chrono::nanoseconds::zero();
  }
  int64_t clock = ReplayNanosLocked(now);
  const int64_t gap = kMaxGap.count();
  if (far_pending_ && clock >= far_due_ && target != far_target_) {
    if (target - clock > gap) {
      // A second line beyond the gap after the first far one entered: the
      // pause was real, and the clock goes to where it ended.
      base_nanos_ = std::min(target, far_target_);
      base_wall_ = now;
      clock = base_nanos_;
    }
    // Else a line near the clock again: the far one was a stray; the clock
    // went on only by the cut pause.
    far_pending_ = false;
  }
  if (target <= clock) return std::chrono::nanoseconds::zero();
  if (target - clock <= gap) return RealOf(target - clock, speed_);
  // Beyond the gap: the line waits the cut pause; the clock does not jump
  // to it unless the next such line confirms the pause.
  if (!far_pending_) {
    far_pending_ = true;
    far_target_ = target;
    far_due_ = clock + gap;
  }
  if (clock >= far_due_) return std::chrono::nanoseconds::zero();
  return RealOf(far_due_ - clock, speed_);
}

bool ReplayClock::Await(std::stop_token stop, const Timestamp& at) {
  for (;;) {
    const std::chrono::nanoseconds d = DelayAt(at, Clock::now());
    if (d <= kEarly) return !stop.stop_requested();
    if (!WaitFor(stop, std::min<std::chrono::nanoseconds>(d, kRecheck))) {
      return false;
    }
  }
}

std::optional<Timestamp> ReplayClock::NowAt(Clock::time_point now) const {
  MutexLock lock(&mu_);
  if (!started_) return std::nullopt;
  const int64_t nanos = ReplayNanosLocked(now);
  Timestamp t;
  t.unix_seconds = nanos / 1000000000;
  t.nsec = static_cast<int32_t>(nanos % 1000000000);
  if (t.nsec < 0) {
    t.nsec += 1000000000;
    --t.unix_seconds;
  }
  t.offset = offset_;
  return t;
}

void ReplayClock::Register() {
  MutexLock lock(&mu_);
  ++inputs_;
}

void ReplayClock::ReachedEnd() {
  MutexLock lock(&mu_);
  ++ended_;
}

bool ReplayClock::live() const {
  MutexLock lock(&mu_);
  return inputs_ > 0 && ended_ >= inputs_;
}

}  // namespace stormtap
