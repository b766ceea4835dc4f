/*
 * Runs the memory guard. GuardPass makes one check and, when a limit is crossed and anything is
 * buffered, drops from the store and releases memory. MemoryGuardWith repeats it on a steady-clock
 * grid until the stop token fires. The other entry points use the system probes and a one-second
 * period, on the calling thread or a new one.
 */
#include "guard/guard.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "base/log.h"
#include "base/wait.h"

namespace stormtap {

GuardProbes SystemProbes(std::function<uint64_t()> store_bytes) {
  return GuardProbes{std::move(store_bytes), [] { return ReadHostMemory(); },
                     [] { ReleaseFreeMemory(); }};
}

// A negative value wraps: -1 widens to 2^64 - 1, and the product becomes 2^64 - 2^20. A value of
// 256 gives 268435456.
uint64_t HeapLimitBytes(int32_t max_mem_mb) {
  return static_cast<uint64_t>(static_cast<int64_t>(max_mem_mb)) * 1048576u;
}

std::string GuardPass(Store& store, int32_t max_mem_mb, double min_free,
                      const GuardProbes& probes) {
  store.Maintain();

  std::string reason;
  const uint64_t limit = HeapLimitBytes(max_mem_mb);
  if (limit != 0) {
    const uint64_t held = probes.store_bytes();
    if (held > limit)
      reason = absl::StrFormat("heap %dMB > %dMB", held >> 20, max_mem_mb);
  }
  if (reason.empty() && min_free > 0) {
    const absl::StatusOr<HostMemory> hm = probes.host();
    if (hm.ok()) {
      const double percent = static_cast<double>(hm->available) * 100.0 /
                             static_cast<double>(hm->total);
      if (min_free > percent)
        reason = absl::StrFormat("RAM libre del host %.1f%% < %.0f%%", percent,
                                 min_free);
    }
  }
  // With nothing buffered, a crossed limit drops and logs nothing, so a lasting shortage does not
  // repeat the line every pass.
  if (reason.empty() || store.Stats().buffered <= 0) return {};

  const int32_t n = store.DropOldest(0.5);
  probes.release();
  return absl::StrFormat("[mem] %s: descartadas %d conexiones antiguas", reason,
                         n);
}

void MemoryGuardWith(std::stop_token stop, Store& store,
                     const GuardLimits& limits, const GuardProbes& probes,
                     std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  const int32_t max_mem_mb = limits.max_mem_mb;
  const double min_free = limits.min_free;

  Clock::time_point next = Clock::now() + period;
  bool due = false;  // a tick fell due while the last pass ran
  while (true) {
    if (!due) (void)WaitUntil(stop, next);
    if (stop.stop_requested()) return;
    due = false;

    std::string line = GuardPass(store, max_mem_mb, min_free, probes);
    if (!line.empty()) LogLine(line);

    // Ticks missed during a long pass are not made up; one of them waits.
    next += period;
    const Clock::time_point now = Clock::now();
    if (next <= now) {
      due = true;
      // Jumps to the first tick after now on the same grid. With a 1 s period, next at 11 s and
      // now at 12.3 s, 2 s are added: one pass runs at once and the next at 13 s.
      next += period * ((now - next) / period + 1);
    }
  }
}

void MemoryGuard(std::stop_token stop, Store& store, const GuardLimits& limits,
                 std::function<uint64_t()> store_bytes) {
  MemoryGuardWith(stop, store, limits, SystemProbes(std::move(store_bytes)),
                  std::chrono::seconds(1));
}

std::jthread StartMemoryGuard(std::stop_token stop, Store& store,
                              const GuardLimits& limits, GuardProbes probes) {
  // The store is taken by reference, and the loop watches the given stop rather than the thread's
  // own token, so destroying the returned jthread waits until that stop fires.
  return std::jthread([stop, &store, limits, probes = std::move(probes)] {
    MemoryGuardWith(stop, store, limits, probes, std::chrono::seconds(1));
  });
}

}  // namespace stormtap
