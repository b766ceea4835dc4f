// The connection store: what the followers feed and the API reads. It keeps
// the newest connections in a ring buffer of fixed capacity, numbers them
// with sequence numbers, and remembers the cursor of each named reader so
// that records every reader has passed can be released early. Readers see a
// record once (cursor reads with `dropped`, `pending` and `reset`); the memory
// guard may drop the oldest part at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/time.h"

namespace stormtap {

// One connection: the parsed form of one access-log line. The texts are
// already clipped by the parser (64, 16, 256 and 200 bytes).
struct Conn {
  std::string ip;
  Timestamp time;
  std::string method;
  std::string path;
  int32_t status = 0;
  int64_t bytes = 0;
  std::string ua;
};

// A snapshot of the store's counters.
struct StoreStats {
  int32_t buffered = 0;
  int32_t capacity = 0;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  uint64_t total = 0;
  uint64_t served = 0;
  uint64_t released = 0;
  uint64_t dropped_total = 0;
  int32_t clients = 0;
};

// What one cursor read returns.
struct ReadResult {
  std::vector<Conn> conns;  // oldest first
  uint64_t next = 0;
  uint64_t dropped = 0;
  uint64_t pending = 0;
  bool reset = false;
};

class Store {
 public:
  using Clock = std::chrono::steady_clock;

  // Use NewStore, which refuses a capacity the machine cannot hold.
  Store(int32_t capacity, std::chrono::nanoseconds client_ttl,
        int32_t max_clients);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends c as the newest record (sequence number total + 1), overwriting
  // the oldest when the buffer is full (that one counts as dropped).
  void Add(Conn c);

  // Drops the oldest `fraction` of the buffered records (truncated, at least
  // one when any is buffered, never more than all); returns how many.
  int32_t DropOldest(double fraction);

  StoreStats Stats();

  // One cursor read of up to `limit` records after `since` (since < 0: no
  // cursor, a named reader resumes from its remembered one and anyone else
  // starts live; limit <= 0: no limit). A non-empty client is remembered (the
  // least recently seen is forgotten when the registry is full) and records
  // every remembered reader has passed are released.
  ReadResult Read(std::string_view client, int64_t since, int32_t limit);

  // Forgets readers idle longer than the TTL and releases what the rest have
  // passed.
  void Maintain();

  // The same operations at a given monotonic time, for tests.
  ReadResult ReadAt(std::string_view client, int64_t since, int32_t limit,
                    Clock::time_point now);
  void MaintainAt(Clock::time_point now);

 private:
  friend struct StoreProbe;  // lets the unit tests inspect the slots

  struct ClientState {
    uint64_t cursor = 0;
    Clock::time_point seen;
  };
  // Lookup by string_view without building a std::string.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // Sequence number of the oldest buffered record (LastSeq + 1 when empty).
  uint64_t FirstSeqLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return total_ - static_cast<uint64_t>(size_) + 1;
  }
  int32_t CapacityLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return static_cast<int32_t>(buf_.size());
  }
  size_t SlotOfLocked(int64_t offset_from_head) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  ReadResult ReadLocked(std::string_view client, int64_t since, int32_t limit,
                        Clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ReleaseLocked(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void EvictOldestClientLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ResetSlotsLocked(int32_t from, int32_t count)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Fixed at construction; read without the lock.
  const std::chrono::nanoseconds client_ttl_;
  const int32_t max_clients_;

  // mu_ guards everything below. Invariants while it is free:
  //  - the buffered records are seq FirstSeq()..total_, oldest at buf_[head_],
  //    the k-th after it at buf_[(head_ + k) % capacity], 0 <= size_ <=
  //    capacity; every other slot is an empty Conn holding no heap block;
  //  - total_ == size_ + dropped_total_ + released_ (every record added is
  //    buffered, dropped for room or by the guard, or released);
  //  - every remembered cursor is <= total_, and clients_ holds at most
  //    max_clients_ entries.
  // No operation logs or does I/O under mu_, and nothing but the store's own
  // members is touched under it: overwritten records are freed after it.
  mutable absl::Mutex mu_;
  std::vector<Conn> buf_ ABSL_GUARDED_BY(mu_);
  int32_t head_ ABSL_GUARDED_BY(mu_) = 0;
  int32_t size_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t total_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t dropped_total_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t released_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t served_ ABSL_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, ClientState, IdHash, std::equal_to<>> clients_
      ABSL_GUARDED_BY(mu_);
};

// Builds the one store of the process. A capacity or client limit at or
// below zero becomes 1. ResourceExhausted when the slots cannot be allocated
// or would not fit in the machine's RAM.
absl::StatusOr<std::unique_ptr<Store>> NewStore(
    int32_t capacity, std::chrono::nanoseconds client_ttl, int32_t max_clients);

}  // namespace stormtap
