// Waits that a stop request cuts short: every task of the process pauses
// through these, so that a stop reaches each of them at once instead of after
// its current pause.
#pragma once

#include <chrono>
#include <stop_token>

namespace stormtap {

// Waits for d or for stop. True when the full duration passed; d <= 0 returns
// at once (false only if stop has already fired). Any duration, up to
// nanoseconds::max(), is waited without overflow.
bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d);

// Waits until the steady clock reaches deadline or stop fires. True when the
// deadline was reached without a stop.
bool WaitUntil(std::stop_token stop,
               std::chrono::steady_clock::time_point deadline);

// Waits until stop fires.
void WaitForStop(std::stop_token stop);

}  // namespace stormtap
