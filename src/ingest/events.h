// What an input reports as it reads, for whoever counts it (the metrics).
// An input given no observer reports nothing and pays one null check; an
// observer is called on its input's own thread only, so it needs no lock for
// state of its own, and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace stormtap {

// The lines one input hands over, as the access-line scanner judged them.
// Empty lines are not lines and are not reported.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // A recognised line that is not excluded: its request method, status and
  // response size.
  virtual void Recognised(std::string_view method, int32_t status,
                          int64_t bytes) = 0;
  // A recognised line that an exclusion (-exclude-path, -exclude-ua,
  // -exclude-ip) kept out of the store.
  virtual void Excluded() = 0;
  // A line the scanner did not recognise.
  virtual void Unrecognised() = 0;
};

// What happens to one followed file.
class FollowObserver {
 public:
  virtual ~FollowObserver() = default;
  // The path has come to name another file, which is opened next.
  virtual void Rotated() = 0;
  // The file shrank below the read offset; reading starts again at byte 0.
  virtual void Truncated() = 0;
  // Opening the path, or following the file just opened, failed; the
  // follower tries again.
  virtual void ReopenFailed() = 0;
  // A line longer than the reader's buffer was dropped.
  virtual void LongLineDropped() = 0;
};

// The observers of one input; either may be null.
struct InputObservers {
  LineObserver* lines = nullptr;
  FollowObserver* follow = nullptr;  // files and standard input only
};

// Gives the observers of the input named `source` (a log's path, "-" for
// standard input, a syslog listener's "udp://ADDR:PORT"), once per input at
// start-up; they belong to that input's thread.
using ObserversFor = std::function<InputObservers(const std::string& source)>;

}  // namespace stormtap
