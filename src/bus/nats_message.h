// What stormtap puts on a NATS JetStream message and reads back from it: the
// lines of one input gathered into one payload, the origin headers and the
// message id that lets the stream drop lines published twice. No connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/bus.h"

namespace stormtap {

// The headers that carry a line's origin: the machine it was written on and
// the input that read it (a log's path, "-", a syslog listener).
inline constexpr char kHostHeader[] = "Stormtap-Host";
inline constexpr char kInputHeader[] = "Stormtap-Input";
// On a message of a file's lines: the byte just past its last line, so that
// a publisher that cut its messages elsewhere knows which of its lines a
// message already in the stream holds.
inline constexpr char kEndHeader[] = "Stormtap-End";

// Consecutive lines of one origin (one host; one file read on without a
// gap, or lines that are not a file's) gathered into one payload. A file's
// line goes in as read (LinePosition says how many bytes that is), so that
// the payload is the file's bytes from the first line's offset to the last
// line's end; any other line goes in followed by '\n'.
class LineGroup {
 public:
  // At most `max_bytes` of payload (a single line may be longer) and
  // `max_lines` lines.
  LineGroup(size_t max_bytes, size_t max_lines)
      : max_bytes_(max_bytes), max_lines_(max_lines) {}

  // Whether a line of `size` bytes, from `host` and read at `at`, may join:
  // true for an empty group.
  bool Takes(size_t size, std::string_view host, const LinePosition& at) const;
  void Add(std::string_view line, std::string_view host,
           const LinePosition& at);
  bool full() const {
    return lines_ >= max_lines_ || payload_.size() >= max_bytes_;
  }
  bool empty() const { return lines_ == 0; }
  void Clear();

  std::string_view payload() const { return payload_; }
  std::string_view host() const { return host_; }
  size_t lines() const { return lines_; }
  // The file and the first line's offset, with `end` the last line's end;
  // an offset below zero for lines that are not a file's.
  const LinePosition& at() const { return at_; }

 private:
  const size_t max_bytes_;
  const size_t max_lines_;
  std::string payload_;
  std::string host_;
  size_t lines_ = 0;
  LinePosition at_;
};

// The bytes a line of a file takes in a payload: the line with its
// end-of-line bytes, as LinePosition measures them; the line and '\n' when
// the position does not describe it.
size_t LineBytes(std::string_view line, const LinePosition& at);

// Where, in the payload of a file's lines whose first line starts at
// `first`, the lines begin that a message ending at `covered_end` does not
// hold: a line boundary, or the payload's size when all are held.
size_t RemainderStart(std::string_view payload, int64_t first,
                      int64_t covered_end);

// The lines of a payload cut at each '\n', without their end-of-line bytes
// (a '\r' before the '\n' too); a last line without '\n' is a line. Empty
// lines are passed over; a line longer than `max_line` bytes is not handed
// to on_line. Returns how many were not handed for their length.
template <typename F>
size_t ForEachLine(std::string_view payload, size_t max_line, F&& on_line) {
  size_t too_long = 0;
  while (!payload.empty()) {
    const size_t nl = payload.find('\n');
    std::string_view line = payload.substr(0, nl);
    payload.remove_prefix(nl == std::string_view::npos ? payload.size()
                                                       : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() > max_line) {
      ++too_long;
      continue;
    }
    on_line(line);
  }
  return too_long;
}

// An offset in a header: digits only, else nullopt.
std::optional<int64_t> ParseOffset(std::string_view text);

// The message id of a line. A line of a file is named by the machine, the
// file's identity and the line's first byte, "HOST/DEV.INO/OFFSET", so that
// the same line read again, by this run or a later one, gets the same id.
// Any other line gets "HOST/RUN/INPUT/SEQUENCE": `run` names this run of the
// process and `sequence` counts the input's lines, so that two lines never
// share an id.
std::string MessageId(std::string_view host, std::string_view input,
                      const LinePosition& at, std::string_view run,
                      uint64_t sequence);

// True when one of the servers of -nats (ParseServerUrls) asks for TLS.
bool AnyTls(const std::vector<std::string>& urls);

// A server's URL as logs and /api/stats show it: a password in it
// ("nats://USER:PASSWORD@HOST") becomes "***", and so does a user part
// without one, which the server takes as a token ("nats://TOKEN@HOST").
std::string UrlForDisplay(std::string_view url);

// The instant -nats-since asks for, in nanoseconds since the Unix epoch:
// `since_ns` before `now_ns`, never before the epoch.
int64_t StartTimeNanos(int64_t now_ns, int64_t since_ns);

}  // namespace stormtap
