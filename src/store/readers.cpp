/*
 * Keeps named readers' cursors, bounded both in count and in how fast new names are admitted. Seen
 * stores a reader's cursor and time, and when the table is full it evicts the reader seen least
 * recently. ExpireIdle drops readers idle for longer than ttl and returns the smallest cursor that
 * remains.
 */
#include "store/readers.h"

#include <algorithm>

namespace stormtap {

Readers::Readers(std::chrono::nanoseconds ttl, int32_t max_readers)
    : ttl_(ttl), max_readers_(std::max<int32_t>(max_readers, 1)) {}

std::optional<uint64_t> Readers::CursorOf(std::string_view name) const {
  if (auto it = readers_.find(name); it != readers_.end())
    return it->second.cursor;
  return std::nullopt;
}

bool Readers::Seen(std::string_view name, uint64_t cursor,
                   Clock::time_point now) {
  auto it = readers_.find(name);
  if (it == readers_.end()) {
    // A refused new name stores nothing and returns false; names already known are never
    // rate-limited.
    if (!AdmitNewName(now)) return false;
    if (readers_.size() >= static_cast<size_t>(max_readers_))
      ForgetLeastRecent();
    it = readers_.emplace(std::string(name), Reader{}).first;
  }
  it->second.cursor = cursor;
  it->second.seen = now;
  return true;
}

std::optional<uint64_t> Readers::ExpireIdle(Clock::time_point now) {
  std::optional<uint64_t> least;
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (now - it->second.seen > ttl_) {
      it = readers_.erase(it);
      continue;
    }
    // least starts at the first kept cursor; nullopt is returned when no reader remains.
    least = std::min(least.value_or(it->second.cursor), it->second.cursor);
    ++it;
  }
  return least;
}

bool Readers::AdmitNewName(Clock::time_point now) {
  constexpr auto kInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
      kNewNamesPerSecond;
  // new_name_due_ moves one interval ahead per admitted name. If the rate were 10 and the burst 3,
  // three names at one instant push it to now + 300 ms, and a fourth sees 300 ms > 200 ms and is
  // refused.
  const Clock::time_point due = std::max(new_name_due_, now);
  if (due - now > kInterval * (kNewNamesBurst - 1)) return false;
  new_name_due_ = due + kInterval;
  return true;
}

void Readers::ForgetLeastRecent() {
  // A linear scan over all readers; runs only when a new name arrives at a full table.
  auto oldest = readers_.end();
  for (auto it = readers_.begin(); it != readers_.end(); ++it) {
    if (oldest == readers_.end() || it->second.seen < oldest->second.seen)
      oldest = it;
  }
  if (oldest != readers_.end()) readers_.erase(oldest);
}

}  // namespace stormtap
