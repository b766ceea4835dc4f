/*
 * Reads the process's CPU time, memory, open and allowed descriptors and start time from /proc and
 * the resource limits. ReadProcessStats reads /proc/self/stat and /proc/stat whole through
 * ReadSmallFile, hands their text to the pure parsers ParseProcStat and ParseBootTime, counts
 * /proc/self/fd, then turns ticks and pages into seconds and bytes with sysconf. A failed read of
 * any of the three /proc sources, or a field that does not parse, fails the whole call rather than
 * giving partial figures.
 */
#include "api/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/numbers.h"

namespace stormtap {
namespace {

// /proc/stat grows with the number of CPUs; nothing used here lies beyond.
constexpr size_t kMaxProcFile = 1 << 20;

// The message reads "op path: reason" and the status code follows errno.
absl::Status ErrnoStatus(const char* op, const char* path, int err) {
  std::string msg = op;
  msg.append(" ").append(path).append(": ").append(std::strerror(err));
  return absl::Status(absl::ErrnoToStatusCode(err), msg);
}

// The words of text separated by spaces or line feeds.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\n') {
      ++i;
      continue;
    }
    // find_first_of gives npos after the last separator; the min clamps it so the last word runs
    // to the end, e.g. "a b\n" gives "a" and "b".
    const size_t end = std::min(text.find_first_of(" \n", i), text.size());
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The whole of a small file (a /proc file has no size to ask for first).
absl::StatusOr<std::string> ReadSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is kept before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return ErrnoStatus("read", path, err);
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    // Reading stops at the first read that brings the text to the cap or past it, so the text can
    // exceed kMaxProcFile by less than one buffer.
    if (text.size() >= kMaxProcFile) break;
  }
  ::close(fd);
  return text;
}

// Entries of /proc/self/fd, the descriptor that reads the folder included.
absl::StatusOr<uint64_t> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return ErrnoStatus("open", "/proc/self/fd", errno);
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  // After ") ": state is field 3 of the line, so field n sits at index n - 3.
  const std::vector<std::string_view> fields = Words(text.substr(paren + 1));
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3,
                   kVsize = 23 - 3, kRss = 24 - 3;
  // kRss is 21, so at least 22 fields must follow the ")".
  if (fields.size() <= kRss) return std::nullopt;
  const auto u = ParseDecimal(fields[kUtime]);
  const auto s = ParseDecimal(fields[kStime]);
  const auto start = ParseDecimal(fields[kStart]);
  const auto vsize = ParseDecimal(fields[kVsize]);
  // The resident set is signed in the kernel's format; a negative one is 0.
  std::optional<uint64_t> rss = ParseDecimal(fields[kRss]);
  // Only a minus sign followed by a decimal, such as "-5", becomes 0; a lone "-" or "-x" still
  // fails the parse.
  if (!rss && fields[kRss].size() > 1 && fields[kRss][0] == '-' &&
      ParseDecimal(fields[kRss].substr(1)))
    rss = 0;
  if (!u || !s || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*u, *s, *start, *vsize, *rss};
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  constexpr std::string_view kKey = "btime ";
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // substr on a line shorter than the key yields the whole line, so short lines just fail the
    // comparison; the key must start its line.
    if (line.substr(0, kKey.size()) == kKey)
      return ParseDecimal(line.substr(kKey.size()));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

absl::StatusOr<ProcessStats> ReadProcessStats() {
  absl::StatusOr<std::string> stat_text = ReadSmallFile("/proc/self/stat");
  if (!stat_text.ok()) return stat_text.status();
  const std::optional<ProcStat> st = ParseProcStat(*stat_text);
  if (!st) return absl::DataLossError("/proc/self/stat: unreadable fields");

  absl::StatusOr<std::string> sys_text = ReadSmallFile("/proc/stat");
  if (!sys_text.ok()) return sys_text.status();
  const std::optional<uint64_t> boot = ParseBootTime(*sys_text);
  if (!boot) return absl::DataLossError("/proc/stat: no btime line");

  absl::StatusOr<uint64_t> open_fds = CountOpenFds();
  if (!open_fds.ok()) return open_fds.status();

  // sysconf returns -1 when it cannot tell; 100 ticks a second and 4096-byte pages are used then.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const double hz = ticks > 0 ? static_cast<double>(ticks) : 100.0;

  ProcessStats ps;
  // For example, 250 user and 50 system ticks at 100 Hz give 3.0 seconds.
  ps.cpu_seconds = static_cast<double>(st->user_ticks + st->system_ticks) / hz;
  ps.virtual_bytes = st->virtual_bytes;
  ps.resident_bytes =
      st->resident_pages * static_cast<uint64_t>(page > 0 ? page : 4096);
  ps.open_fds = *open_fds;
  // When getrlimit fails, max_fds stays 0.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    ps.max_fds = lim.rlim_cur == RLIM_INFINITY
                     ? UINT64_MAX
                     : static_cast<uint64_t>(lim.rlim_cur);
  }
  // The start in ticks since boot is added to the boot time: boot at 1000 s and a start of 500
  // ticks at 100 Hz give 1005.0.
  ps.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(st->start_ticks) / hz;
  return ps;
}

}  // namespace stormtap
