// The process log: every task writes whole lines to standard error, each
// prefixed with the local date and time ("YYYY/MM/DD HH:MM:SS "), each line
// handed to the kernel in one write so lines of different threads never mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"

namespace stormtap {

// Writes one line: prefix, text, line feed. A line feed in text is kept as is.
// A failed write is dropped: the log never ends the process.
void LogLine(std::string_view text);

// Formats with absl::StrFormat (checked against the arguments), then LogLine.
template <typename... Args>
void Log(const absl::FormatSpec<Args...>& format, const Args&... args) {
  LogLine(absl::StrFormat(format, args...));
}

// The rate of a complaint that may repeat without end (a sender's bad
// messages, unrecognised lines): true for the 1st to 5th and every 1000th
// occurrence, n counting from 1, so the log shows the first few and then a
// sign of life now and then.
inline bool WorthLogging(uint64_t n) { return n <= 5 || n % 1000 == 0; }

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefix();

// Where log lines go; standard error unless a test redirects it.
void SetLogFd(int fd);

}  // namespace stormtap
