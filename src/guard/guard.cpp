#include "guard/guard.h"

#include <cinttypes>
#include <condition_variable>
#include <mutex>

#include "base/log.h"

namespace stormtap {

GuardProbes systemProbes() {
  return GuardProbes{[] { return heapInUse(); }, [] { return hostMemory(); },
                     [] { releaseFreeMemory(); }};
}

uint64_t heapLimitBytes(int32_t maxMemMB) {
  return static_cast<uint64_t>(static_cast<int64_t>(maxMemMB)) * 1048576u;
}

std::string guardPass(Store& store, int32_t maxMemMB, double minFree, const GuardProbes& probes) {
  store.Maintain();

  std::string reason;
  const uint64_t limit = heapLimitBytes(maxMemMB);
  if (limit != 0) {
    const uint64_t heap = probes.heap();
    if (heap > limit) reason = sformat("heap %" PRIu64 "MB > %dMB", heap >> 20, maxMemMB);
  }
  if (reason.empty() && minFree > 0) {
    const HostMemory hm = probes.host();
    if (hm.ok) {
      const double percent =
          static_cast<double>(hm.available) * 100.0 / static_cast<double>(hm.total);
      if (minFree > percent) reason = sformat("RAM libre del host %.1f%% < %.0f%%", percent, minFree);
    }
  }
  if (reason.empty() || store.Stats().Buffered <= 0) return {};

  const int32_t n = store.DropOldest(0.5);
  probes.release();
  return sformat("[mem] %s: descartadas %d conexiones antiguas", reason.c_str(), n);
}

void memoryGuardWith(std::stop_token stop, Store& store, const config& cfg,
                     const GuardProbes& probes, std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  const int32_t maxMemMB = cfg.maxMemMB;
  const double minFree = cfg.minFree;
  std::mutex mu;
  std::condition_variable_any cv;

  Clock::time_point next = Clock::now() + period;
  bool due = false;  // a tick fell due while the last pass ran
  while (true) {
    if (!due) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_until(lk, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    due = false;

    std::string line = guardPass(store, maxMemMB, minFree, probes);
    if (!line.empty()) logLine(line);

    // Ticks missed during a long pass are not made up; one of them waits.
    next += period;
    const Clock::time_point now = Clock::now();
    if (next <= now) {
      due = true;
      next += period * ((now - next) / period + 1);
    }
  }
}

void memoryGuard(std::stop_token stop, Store& store, const config& cfg) {
  memoryGuardWith(stop, store, cfg, systemProbes(), std::chrono::seconds(1));
}

}  // namespace stormtap
