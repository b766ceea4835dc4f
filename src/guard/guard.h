// The memory guard: once a second it lets the store release and expire,
// checks the memory the store holds against -max-mem and the host's free RAM
// against -min-free, and discards the older half of the buffer while either
// limit is crossed. It reads what the store holds, not the whole heap, so
// memory that HTTP traffic holds can never make it drop connections.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "config/flags.h"
#include "guard/memory.h"
#include "store/store.h"

namespace stormtap {

// Where one pass gets its readings and how it frees memory.
struct GuardProbes {
  std::function<uint64_t()> store_bytes;  // heap bytes the store holds
  std::function<HostMemory()> host;
  std::function<void()> release;
};
// The real probes: store_bytes as given, ReadHostMemory, ReleaseFreeMemory.
GuardProbes SystemProbes(std::function<uint64_t()> store_bytes);

// The limit in bytes: max_mem_mb MiB, a negative value widened with its
// sign and taken as unsigned (so far above any heap). 0 means no check.
uint64_t HeapLimitBytes(int32_t max_mem_mb);

// One pass: Maintain, the check of the store's bytes (logged as "heap"),
// then (only when that is fine and min_free > 0) the host check; when a limit
// is crossed and anything is buffered, drops the older half and releases
// memory. Returns the log line it calls for ("[mem] ..."), or "" when nothing
// was dropped. Does not log.
std::string GuardPass(Store& store, int32_t max_mem_mb, double min_free,
                      const GuardProbes& probes);

// The task: a pass every second until stop fires; logs what the passes
// report. store_bytes reads the heap bytes the store holds.
void MemoryGuard(std::stop_token stop, Store& store, const Config& cfg,
                 std::function<uint64_t()> store_bytes);
// The same with other probes and period: tests, and -metrics, whose probes
// count each release of free memory.
void MemoryGuardWith(std::stop_token stop, Store& store, const Config& cfg,
                     const GuardProbes& probes,
                     std::chrono::nanoseconds period);

}  // namespace stormtap
