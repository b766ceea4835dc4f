// The way from the inputs to a message bus and back: an input that publishes
// its lines gets an InputPublisher of its own at start-up and tells it where
// each line was read, so that a line read again is published under the same
// message id; BusView is the plain reading /api/stats and /metrics show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace stormtap {

// Where a line was read: the file's identity, the line's first byte in it
// and the byte just past its end-of-line bytes. An offset below zero: not a
// file whose bytes can be read again (standard input, a syslog message, a
// compressed log).
struct LinePosition {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t offset = -1;
  int64_t end = -1;
};

// One input's way onto the bus. Belongs to that input's thread.
class InputPublisher {
 public:
  virtual ~InputPublisher() = default;
  // Publishes one line with its origin: `host` (empty: this machine) and the
  // input. Consecutive lines of one origin travel in one message, sent once
  // it is full or on Flush. A line of a file (at.offset >= 0) comes without
  // its end-of-line bytes, which follow it in memory: the at.end - at.offset
  // bytes at line.data() are the line as read. An input that can wait (a
  // file) is held here while the bus is unreachable or the window of
  // unacknowledged publishes is full, until its lines are handed to the bus
  // or the process stops; one that cannot (standard input, a syslog
  // listener) has them counted as lost instead.
  virtual void Publish(std::string_view line, std::string_view host,
                       const LinePosition& at) = 0;
  // The input has nothing more to give right now: the lines held go out.
  virtual void Flush() = 0;
};

class InputState;

// Gives the publisher of the input named `source` (a log's path, "-", a
// syslog listener's endpoint), once per input at start-up. `state`, when
// set, is the input's: an input that waits for the bus is shown waiting
// there, and following again once its line is handed over. The bus keeps
// a share of each publisher, which it waits on when the process stops,
// after the inputs let theirs go.
using PublisherFor = std::function<std::shared_ptr<InputPublisher>(
    const std::string& source, bool can_wait, InputState* state)>;

// The bus as of one reading. Strings are empty when unknown or unused.
struct BusStats {
  std::string server;  // the server connected to; empty while disconnected
  uint64_t reconnects = 0;
  // Publishing (-nats-publish).
  std::string subject;
  uint64_t published = 0;  // lines acknowledged by the stream
  uint64_t retried = 0;    // lines sent again after a failed acknowledgement
  uint64_t lost = 0;       // lines of inputs that cannot wait, dropped
  uint64_t in_flight = 0;  // sent, not yet acknowledged
  // Consuming (-nats-consume).
  std::string stream;
  std::string consumer;
  uint64_t pending = 0;      // kept in the stream, not yet delivered here
  uint64_t delivered = 0;    // messages received
  uint64_t redelivered = 0;  // of them, received more than once
  uint64_t lines = 0;        // lines of them handed over
  // Messages larger than the consumer takes, and lines longer than a
  // followed file's, left out.
  uint64_t skipped = 0;
};

// A bus whose state can be read from any thread.
class BusView {
 public:
  virtual ~BusView() = default;
  virtual BusStats Stats() const = 0;
  virtual bool publishing() const = 0;
  virtual bool consuming() const = 0;
};

}  // namespace stormtap
