// The store's registry of named readers: where each one's cursor stands and
// when it last read, so that the store can resume a reader that gives no
// cursor and release what every reader has passed. Bounded in size, readers
// idle past a time to live forgotten, and new names admitted at a pace.
//
// Not safe for concurrent use: the store holds one and calls it under its
// own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace stormtap {

class Readers {
 public:
  using Clock = std::chrono::steady_clock;

  // Names the registry does not hold may be registered at this pace across
  // the process, with bursts of up to kNewNamesBurst; a read under a new name
  // beyond that is served as an anonymous read and the name is not
  // remembered, so that a flood of names cannot push out the readers that
  // poll at an ordinary pace.
  static constexpr int kNewNamesPerSecond = 100;
  static constexpr int kNewNamesBurst = 100;

  // A limit at or below zero becomes 1.
  Readers(std::chrono::nanoseconds ttl, int32_t max_readers);

  // The cursor remembered for `name`, or nullopt when it is not held.
  std::optional<uint64_t> CursorOf(std::string_view name) const;

  // Remembers that `name` has read up to `cursor` at `now`. A name not held
  // is registered only within the pace above (false, and nothing changes,
  // beyond it); when the registry is full, the reader seen least recently
  // is forgotten to make room.
  bool Seen(std::string_view name, uint64_t cursor, Clock::time_point now);

  // Forgets the readers idle longer than the time to live at `now`, and
  // returns the least cursor of those left (nullopt when none is).
  std::optional<uint64_t> ExpireIdle(Clock::time_point now);

  size_t size() const { return readers_.size(); }
  bool empty() const { return readers_.empty(); }

 private:
  struct Reader {
    uint64_t cursor = 0;
    Clock::time_point seen;
  };
  // Lookup by string_view without building a std::string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  bool AdmitNewName(Clock::time_point now);
  void ForgetLeastRecent();

  const std::chrono::nanoseconds ttl_;
  const int32_t max_readers_;
  // Invariant: at most max_readers_ entries.
  std::unordered_map<std::string, Reader, NameHash, std::equal_to<>> readers_;
  // When the next new name may be registered with no burst left to spend:
  // each registration moves it a pace interval on from max(it, now).
  Clock::time_point new_name_due_ = Clock::time_point::min();
};

}  // namespace stormtap
