// Syslog messages as web servers and relays send them: the BSD form
// "<PRI>Mmm dd hh:mm:ss HOST TAG: MSG" that nginx writes, the structured
// form "<PRI>1 TIMESTAMP HOST APP PROCID MSGID SD MSG" that rsyslog forwards,
// and the two ways of cutting a TCP stream into messages (a decimal length
// before each message, or a line feed after it). Pure: no I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"

namespace stormtap {

// One message taken apart. Both views point into the text parsed.
struct SyslogMessage {
  // The sending host as the header names it; empty when the header has no
  // host name (the BSD form without one, or "-" in the structured form).
  std::string_view host;
  // The message text without a leading byte-order mark, without leading
  // spaces and without trailing carriage returns and line feeds.
  std::string_view message;
};

// Longest host name taken from a header; a longer one makes the message bad.
inline constexpr size_t kMaxSyslogHost = 255;

// Parses one message: a datagram, or a frame cut from a TCP stream.
//
// Every message starts with "<PRI>", one to three digits worth at most 191.
// "1 " after it selects the structured form, whose six header fields and
// structured data must be well formed. Anything else is the BSD form: an
// optional timestamp ("Mmm dd hh:mm:ss", the day padded with a space or a
// zero, or an RFC 3339 time), then, only after a timestamp, an optional host
// name and an optional tag ending in a colon ("nginx:", "nginx[12]:"); what
// follows is the message. A word that ends in a colon right after the
// timestamp is a tag, not a host.
//
// A host name is at most kMaxSyslogHost bytes of printable ASCII. In the BSD
// form a word that cannot be one is read as the start of the message; in the
// structured form it makes the message bad.
//
// nullopt for a text without a valid PRI, with a NUL byte anywhere, or with a
// bad structured header (a missing field, a bad host name, structured data
// that is not closed or not followed by a space).
std::optional<SyslogMessage> ParseSyslogMessage(std::string_view text);

// Cuts a TCP byte stream into frames. A frame that starts with a digit from
// 1 to 9 is taken as octet counted ("LEN SP MSG", LEN of at most nine digits
// without a leading zero, exactly LEN bytes of message); any other frame runs
// to the next line feed (a carriage return before it is left to the message
// parser). Line feeds and carriage returns between frames are skipped. Digits
// that do not form a valid length are read as the start of a line-feed
// frame.
//
// Memory stays within max_frame bytes whatever arrives: an octet-counted
// frame longer than max_frame is skipped as it streams by, never held, and
// reported once as too long; a line-feed frame that grows beyond max_frame
// without its line feed is reported as too long and the stream is cut off,
// since no end of it can be trusted to come.
class SyslogFramer {
 public:
  enum class Event {
    kFrame,     // a complete frame (the view is valid during the call only)
    kTooLong,   // a frame longer than max_frame was dropped
    kCutShort,  // the stream ended inside a length or an octet-counted frame
  };
  using Sink = absl::FunctionRef<void(Event, std::string_view)>;

  explicit SyslogFramer(size_t max_frame);

  // Takes the next bytes of the stream and reports every frame they
  // complete, in order. Returns false when the stream must be cut off (a
  // line-feed frame beyond max_frame); nothing more may be fed then.
  bool Feed(std::string_view data, Sink sink);

  // The stream has ended: a line-feed frame still held is reported as a
  // frame (its line feed will not come), an unfinished length or
  // octet-counted frame as cut short. The framer is then between frames.
  void Finish(Sink sink);

  // Bytes held for a frame that has not ended yet: at most max_frame, or the
  // nine digits of a length being read.
  size_t held() const { return held_.size(); }
  // True between frames: nothing held, no length being read, nothing skipped.
  bool at_boundary() const { return state_ == State::kBoundary; }
  // Frames whose first byte has arrived so far, finished or not: a caller
  // that compares it around Feed learns whether the frame held now began in
  // those bytes (and so when a frame's time started).
  uint64_t frames_begun() const { return frames_begun_; }

 private:
  enum class State { kBoundary, kLength, kCounted, kSkipping, kLine };

  // Emits a frame of `n` bytes taken from held_ and data; advances data.
  void TakeCounted(std::string_view& data, Sink sink);
  bool TakeLine(std::string_view& data, Sink sink);

  const size_t max_frame_;
  State state_ = State::kBoundary;
  uint64_t length_ = 0;  // kLength: value so far; kCounted/kSkipping: left
  std::string held_;     // the digits read so far, or a partial frame
  uint64_t frames_begun_ = 0;
};

}  // namespace stormtap
