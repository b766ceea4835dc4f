// The memory guard: once a second it lets the store release and expire,
// checks the memory the store holds against -max-mem and the host's free RAM
// against -min-free, and discards the older half of the buffer while either
// limit is crossed. It reads what the store holds, not the whole heap, so
// memory that HTTP traffic holds can never make it drop connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "absl/status/statusor.h"
#include "guard/memory.h"
#include "store/store.h"

namespace stormtap {

// The two limits the guard holds the process to.
struct GuardLimits {
  int32_t max_mem_mb = 0;  // -max-mem; see HeapLimitBytes
  double min_free = 0;     // -min-free, percent of the host's RAM; <= 0: off
};

// Where one pass gets its readings and how it frees memory.
struct GuardProbes {
  std::function<uint64_t()> store_bytes;  // heap bytes the store holds
  std::function<absl::StatusOr<HostMemory>()> host;
  std::function<void()> release;
};
// The real probes: store_bytes as given, ReadHostMemory, ReleaseFreeMemory.
GuardProbes SystemProbes(std::function<uint64_t()> store_bytes);

// The limit in bytes: max_mem_mb MiB, a negative value widened with its
// sign and taken as unsigned (so far above any heap). 0 means no check.
uint64_t HeapLimitBytes(int32_t max_mem_mb);

// One pass: Maintain, the check of the store's bytes (logged as "heap"),
// then (only when that is fine and min_free > 0) the host check, skipped when
// the host's memory cannot be read; when a limit is crossed and anything is
// buffered, drops the older half and releases memory. Returns the log line it
// calls for ("[mem] ..."), or "" when nothing was dropped. Does not log.
std::string GuardPass(Store& store, int32_t max_mem_mb, double min_free,
                      const GuardProbes& probes);

// The task: a pass every second until stop fires; logs what the passes
// report. store_bytes reads the heap bytes the store holds.
void MemoryGuard(std::stop_token stop, Store& store, const GuardLimits& limits,
                 std::function<uint64_t()> store_bytes);
// The same with other probes and period: tests, and -metrics, whose probes
// count each release of free memory.
void MemoryGuardWith(std::stop_token stop, Store& store,
                     const GuardLimits& limits, const GuardProbes& probes,
                     std::chrono::nanoseconds period);

// Starts the task of the process on a thread of its own: a pass every second
// with `probes`, until stop fires. The store outlives the thread.
std::jthread StartMemoryGuard(std::stop_token stop, Store& store,
                              const GuardLimits& limits, GuardProbes probes);

}  // namespace stormtap
