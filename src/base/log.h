// The process log: every task writes whole lines to standard error, each
// prefixed with the local date and time ("YYYY/MM/DD HH:MM:SS "), each line
// handed to the kernel in one write so lines of different threads never mix.
#pragma once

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

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefix();

// Where log lines go; standard error unless a test redirects it.
void SetLogFd(int fd);

}  // namespace stormtap
