// The process log: every task writes whole lines to standard error, each
// prefixed with the local date and time ("YYYY/MM/DD HH:MM:SS "), each line
// handed to the kernel in one write so lines of different threads never mix.
#pragma once

#include <string>
#include <string_view>

namespace stormtap {

// Writes one line: prefix, text, line feed. A line feed in text is kept as is.
void LogLine(std::string_view text);

// printf-style formatting, then logLine.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a std::string.
std::string Sformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefix();

// Where log lines go; standard error unless a test redirects it.
void SetLogFd(int fd);

}  // namespace stormtap
