#include "base/wait.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace stormtap {
namespace {

// One interruptible wait on a private condition: nothing ever notifies it,
// so it ends only at the deadline or when stop fires (the stop callback wakes
// the waiter).
bool WaitOnce(std::stop_token& stop,
              std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  // Waited in steps of at most a day so that huge durations cannot overflow
  // the clock arithmetic.
  const auto step = std::chrono::nanoseconds(std::chrono::hours(24));
  while (d > std::chrono::nanoseconds::zero()) {
    const auto chunk = std::min(d, step);
    if (!WaitOnce(stop, std::chrono::steady_clock::now() + chunk)) return false;
    d -= chunk;
  }
  return true;
}

bool WaitUntil(std::stop_token stop,
               std::chrono::steady_clock::time_point deadline) {
  return WaitOnce(stop, deadline);
}

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace stormtap
