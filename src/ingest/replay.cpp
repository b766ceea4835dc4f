#include "ingest/replay.h"

#include <algorithm>
#include <cmath>

#include "base/mutex_lock.h"
#include "base/wait.h"

namespace stormtap {
namespace {

int64_t NanosOf(const Timestamp& t) {
  // Log times lie far inside the range where this cannot overflow.
  return t.unix_seconds * 1000000000 + t.nsec;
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
  return base_nanos_ + static_cast<int64_t>(real * speed_);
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
  const int64_t clock = ReplayNanosLocked(now);
  if (target <= clock) return std::chrono::nanoseconds::zero();
  int64_t ahead = target - clock;
  if (ahead > kMaxGap.count()) {
    base_nanos_ += ahead - kMaxGap.count();
    ahead = kMaxGap.count();
  }
  const double real = std::ceil(static_cast<double>(ahead) / speed_);
  return std::chrono::nanoseconds(static_cast<int64_t>(real));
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
