// The state of each input (a followed log, standard input, a syslog
// listener) as its own thread publishes it: following, waiting for its file
// (and why) or finished, since when, and the lines it has handed over. The
// statistics and the readiness check read it as a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/time.h"
#include "ingest/events.h"

namespace stormtap {

// What an input is doing. A waiting input has not got its file (it does not
// exist, cannot be opened or is not a log); a finished one has nothing more
// to read (standard input at its end).
enum class InputPhase { kFollowing, kWaiting, kFinished };

// "following", "waiting", "finished".
std::string_view InputPhaseName(InputPhase phase);

enum class InputKind { kFile, kStdin, kSyslog, kBus };

// "file", "stdin", "syslog", "nats".
std::string_view InputKindName(InputKind kind);

// One input as of one reading.
struct InputReading {
  InputKind kind = InputKind::kFile;
  std::string source;  // the path, "-", or "udp://127.0.0.1:5140"
  InputPhase phase = InputPhase::kWaiting;
  std::string reason;         // why it is not following, as the log gives it
  Timestamp since;            // when the phase began, in local time
  uint64_t lines = 0;         // non-empty lines handed over
  uint64_t unrecognised = 0;  // those the scanner did not recognise
  std::optional<Timestamp> last_line;  // when the last line was handed over
};

// True when no input is waiting: a finished input is done, not failing.
bool AllInputsReady(const std::vector<InputReading>& inputs);

// One input's state. Safe for concurrent use: the input's thread sets the
// phase and, as the line observer of its hand-off, counts the lines; any
// thread reads it. The lock is held only to copy a few members.
class InputState final : public LineObserver {
 public:
  InputState(InputKind kind, std::string source, InputPhase phase);

  // Each starts the phase now, unless the input is in it already; the
  // reason is kept (replaced when it changes) either way.
  void SetFollowing() { Set(InputPhase::kFollowing, {}); }
  void SetWaiting(std::string_view reason) {
    Set(InputPhase::kWaiting, reason);
  }
  void SetFinished(std::string_view reason = {}) {
    Set(InputPhase::kFinished, reason);
  }

  // Hears of every line after it has been counted here (the metrics' line
  // observer). Set before the input's thread starts; null for none.
  void set_next(LineObserver* next) { next_ = next; }

  InputReading Read() const;

  // A line handed on without being read here (published to the bus only).
  void Passed() { CountLine(); }

  void Recognised(std::string_view method, int32_t status,
                  int64_t bytes) override;
  void Excluded() override;
  void Unrecognised() override;

 private:
  void Set(InputPhase phase, std::string_view reason);
  // One more line, handed over now.
  void CountLine();

  const InputKind kind_;
  const std::string source_;
  LineObserver* next_ = nullptr;
  // Written by the input's thread only.
  std::atomic<uint64_t> lines_{0};
  std::atomic<uint64_t> unrecognised_{0};
  std::atomic<int64_t> last_line_ns_{0};  // Unix time; 0 before the first

  mutable absl::Mutex mu_;
  InputPhase phase_ ABSL_GUARDED_BY(mu_);
  std::string reason_ ABSL_GUARDED_BY(mu_);
  Timestamp since_ ABSL_GUARDED_BY(mu_);
};

// The inputs of the process in start-up order. Safe for concurrent use; an
// input, once added, lives as long as this object.
class InputStates {
 public:
  InputState& Add(InputKind kind, std::string source, InputPhase phase);
  std::vector<InputReading> Read() const;

 private:
  mutable absl::Mutex mu_;
  std::vector<std::unique_ptr<InputState>> inputs_ ABSL_GUARDED_BY(mu_);
};

}  // namespace stormtap
