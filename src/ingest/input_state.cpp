/*
 * Each input's thread publishes its phase and line counts here, and any other thread can take a
 * snapshot of them. The phase, its reason and its start time sit behind a mutex. The line counts
 * and the time of the last line are relaxed atomics that only the input's thread writes. As a line
 * observer, an InputState counts each line itself and then passes the event on to next_.
 * InputStates owns its inputs in the order they were added, and it holds its lock only to copy the
 * pointers.
 */
#include "ingest/input_state.h"

#include <time.h>

#include <utility>

#include "base/mutex_lock.h"

namespace stormtap {

std::string_view InputPhaseName(InputPhase phase) {
  switch (phase) {
    case InputPhase::kFollowing:
      return "following";
    case InputPhase::kWaiting:
      return "waiting";
    case InputPhase::kFinished:
      return "finished";
  }
  // A value outside the enum reads as "waiting".
  return "waiting";
}

std::string_view InputKindName(InputKind kind) {
  switch (kind) {
    case InputKind::kFile:
      return "file";
    case InputKind::kStdin:
      return "stdin";
    case InputKind::kSyslog:
      return "syslog";
    case InputKind::kBus:
      return "nats";
  }
  return "file";
}

// A finished input counts as ready, and an empty list is ready as well.
bool AllInputsReady(const std::vector<InputReading>& inputs) {
  for (const InputReading& in : inputs)
    if (in.phase == InputPhase::kWaiting) return false;
  return true;
}

InputState::InputState(InputKind kind, std::string source, InputPhase phase)
    : kind_(kind),
      source_(std::move(source)),
      phase_(phase),
      since_(NowLocal()) {}

void InputState::Set(InputPhase phase, std::string_view reason) {
  MutexLock lock(&mu_);
  // since_ moves only on a real change, so calling SetWaiting again with a new reason keeps the
  // time the wait began.
  if (phase != phase_) {
    phase_ = phase;
    since_ = NowLocal();
  }
  if (reason != reason_) reason_.assign(reason);
}

void InputState::CountLine() {
  // Only this input's thread writes: a load and a store, no locked add. The
  // coarse clock costs a few nanoseconds and is right to a few milliseconds.
  lines_.store(lines_.load(std::memory_order_relaxed) + 1,
               std::memory_order_relaxed);
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // Seconds and nanoseconds are packed into one value: 12 s and 500 ns give 12000000500.
  last_line_ns_.store(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec,
                      std::memory_order_relaxed);
}

void InputState::Recognised(std::string_view method, int32_t status,
                            int64_t bytes) {
  CountLine();
  if (next_ != nullptr) next_->Recognised(method, status, bytes);
}

void InputState::Excluded() {
  CountLine();
  if (next_ != nullptr) next_->Excluded();
}

void InputState::Unrecognised() {
  CountLine();
  unrecognised_.store(unrecognised_.load(std::memory_order_relaxed) + 1,
                      std::memory_order_relaxed);
  if (next_ != nullptr) next_->Unrecognised();
}

InputReading InputState::Read() const {
  InputReading r;
  r.kind = kind_;
  r.source = source_;
  {
    MutexLock lock(&mu_);
    r.phase = phase_;
    r.reason = reason_;
    r.since = since_;
  }
  r.lines = lines_.load(std::memory_order_relaxed);
  r.unrecognised = unrecognised_.load(std::memory_order_relaxed);
  // Zero means no line has come yet, so last_line stays empty.
  if (const int64_t ns = last_line_ns_.load(std::memory_order_relaxed);
      ns != 0) {
    Timestamp t;
    // The packed value is split back: 12000000500 gives 12 s and 500 ns.
    t.unix_seconds = ns / 1000000000;
    t.nsec = static_cast<int32_t>(ns % 1000000000);
    // The offset is taken at that second, so the reading shows the line's local time.
    t.offset = LocalOffsetAt(t.unix_seconds);
    r.last_line = t;
  }
  return r;
}

InputState& InputStates::Add(InputKind kind, std::string source,
                             InputPhase phase) {
  // Each state is held by a unique_ptr, so the returned reference stays valid as the vector grows;
  // the state is built before the lock is taken.
  auto state = std::make_unique<InputState>(kind, std::move(source), phase);
  InputState& added = *state;
  MutexLock lock(&mu_);
  inputs_.push_back(std::move(state));
  return added;
}

// Only the pointers are copied under this lock; each InputState::Read then takes its own lock.
// This relies on inputs living as long as this object.
std::vector<InputReading> InputStates::Read() const {
  std::vector<const InputState*> inputs;
  {
    MutexLock lock(&mu_);
    inputs.reserve(inputs_.size());
    for (const auto& in : inputs_) inputs.push_back(in.get());
  }
  std::vector<InputReading> out;
  out.reserve(inputs.size());
  for (const InputState* in : inputs) out.push_back(in->Read());
  return out;
}

}  // namespace stormtap
