// Memory of the process and of the host: the heap in use as the allocator
// reports it, handing free memory back to the kernel, the start-up heap hint,
// and the host's total and available RAM from /proc/meminfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace stormtap {

// Bytes the process has allocated to heap objects. With jemalloc (built with
// STORMTAP_JEMALLOC) this is "stats.allocated" after refreshing the epoch;
// in sanitizer builds the sanitizer allocator's count; otherwise glibc's
// in-use arena bytes plus its mmapped blocks.
uint64_t HeapInUse();

// Returns free heap memory to the operating system: jemalloc purges every
// arena (after flushing this thread's cache); glibc trims its arenas. C++
// has no collector, so there is nothing to collect first.
void ReleaseFreeMemory();

// A soft heap limit as a hint, set at start-up. Neither allocator can cap
// the heap softly, so a positive limit makes freed memory go back to the
// kernel eagerly instead: jemalloc's dirty pages decay within 1 s (muzzy at
// once) in every arena, and glibc trims and maps at fixed 128 KiB
// thresholds. The limit itself is enforced by the memory guard. 0 does nothing.
void SetSoftHeapLimit(uint64_t bytes);

// The host's RAM in bytes.
struct HostMemory {
  uint64_t available = 0;
  uint64_t total = 0;
};

// Takes text in the /proc/meminfo format piece by piece: "Name: value kB"
// lines, value times 1024 (wrapping), the last of a repeated name wins;
// unreadable lines are skipped and reading stops at a line of 64 KiB or
// more. A name not found reads 0.
class MemInfoScan {
 public:
  // Takes the next bytes. False once a long line has stopped the reading:
  // later bytes are not looked at.
  bool Take(std::string_view bytes);
  // Takes a last line left without its line feed and returns what was found.
  HostMemory Finish();

 private:
  std::string line_;  // the line being assembled, always below 64 KiB
  HostMemory found_;
  bool stopped_ = false;
};

// Reads path with MemInfoScan; a read error ends the reading, keeping what
// was found. An error when the file cannot be opened, or when MemTotal or
// MemAvailable is missing or 0; its message names the path.
absl::StatusOr<HostMemory> ReadHostMemory(const char* path = "/proc/meminfo");

}  // namespace stormtap
