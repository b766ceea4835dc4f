#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace stormtap {
namespace {
std::atomic<int> log_fd{STDERR_FILENO};

std::string Vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small)
    return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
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
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

void LogLine(std::string_view text) {
  std::string line = LogPrefix();
  line.append(text);
  line.push_back('\n');
  // One write per line: the kernel keeps a pipe write of this size whole.
  WriteAll(log_fd.load(std::memory_order_relaxed), line.data(), line.size());
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Vformat(fmt, ap);
  va_end(ap);
  LogLine(text);
}

std::string Sformat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Vformat(fmt, ap);
  va_end(ap);
  return text;
}

void SetLogFd(int fd) { log_fd.store(fd, std::memory_order_relaxed); }

}  // namespace stormtap
