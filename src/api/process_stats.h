// The process's own figures for the standard process_* metrics: CPU time,
// memory, file descriptors and start time, read from /proc and the resource
// limits. The parsers are pure; ReadProcessStats does the reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"

namespace stormtap {

// The fields of /proc/PID/stat used here: CPU time in user and kernel mode
// and the start time since boot, in clock ticks; virtual size in bytes;
// resident set in pages.
struct ProcStat {
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;
  uint64_t start_ticks = 0;
  uint64_t virtual_bytes = 0;
  uint64_t resident_pages = 0;
};

// Parses the one line of /proc/PID/stat. The command name between the
// parentheses may hold spaces and parentheses itself: the fields are counted
// from the last ")". nullopt when a field is missing or not a decimal.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The boot time in seconds since the Unix epoch: the "btime" line of
// /proc/stat. nullopt when there is none or it does not read.
std::optional<uint64_t> ParseBootTime(std::string_view text);

struct ProcessStats {
  double cpu_seconds = 0;  // user and system
  uint64_t virtual_bytes = 0;
  uint64_t resident_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;           // the soft limit; UINT64_MAX when unlimited
  double start_time_seconds = 0;  // since the Unix epoch
};

// Reads this process's figures now. Fails when /proc/self/stat, /proc/stat
// or /proc/self/fd cannot be read.
absl::StatusOr<ProcessStats> ReadProcessStats();

}  // namespace stormtap
