/*
 * Writes log lines to a descriptor held in an atomic, so SetLogFd may swap it while other threads
 * log. LogLine builds prefix, text and line feed into one string and hands it to WriteAll, which
 * loops until every byte is written.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace stormtap {
namespace {
std::atomic<int> log_fd{STDERR_FILENO};

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // A signal that interrupts the write retries it; any other error drops the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

std::string LogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r, not localtime, because threads may log at the same moment.
  localtime_r(&t, &tm);
  return absl::StrFormat("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
}

void LogLine(std::string_view text) {
  std::string line = LogPrefix();
  line.append(text);
  line.push_back('\n');
  // One write per line: the kernel keeps a pipe write of this size whole.
  WriteAll(log_fd.load(std::memory_order_relaxed), line.data(), line.size());
}

void SetLogFd(int fd) { log_fd.store(fd, std::memory_order_relaxed); }

}  // namespace stormtap
