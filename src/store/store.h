// The connection store: a fixed-size ring buffer of the newest connections,
// each with a sequence number, plus the registry of named readers and their
// cursors. One lock guards everything; no operation logs or does I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
struct Stats {
  int32_t buffered = 0;
  int32_t capacity = 0;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  uint64_t total = 0;
  uint64_t served = 0;
  uint64_t released = 0;
  uint64_t dropped_total = 0;
  uint64_t dropped_oldest = 0;  // of droppedTotal, those DropOldest discarded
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

  Store(int32_t capacity, std::chrono::nanoseconds client_ttl,
        int32_t max_clients);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Add(Conn c);
  int32_t DropOldest(double fraction);
  struct Stats Stats();

  // since < 0: no cursor; limit <= 0: no limit.
  ReadResult Read(std::string_view client, int64_t since, int32_t limit);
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

  uint64_t FirstSeq() const {
    return total_ - static_cast<uint64_t>(size_) + 1;
  }
  int32_t capacity() const { return static_cast<int32_t>(buf_.size()); }
  size_t SlotOf(int64_t offset_from_head) const;
  ReadResult ReadLocked(std::string_view client, int64_t since, int32_t limit,
                        Clock::time_point now);
  void ReleaseLocked(Clock::time_point now);
  void EvictOldestClientLocked();
  void ResetSlotsLocked(int32_t from, int32_t count);

  std::mutex mu_;
  std::vector<Conn> buf_;
  int32_t head_ = 0;
  int32_t size_ = 0;
  uint64_t total_ = 0;
  uint64_t droppedTotal_ = 0;
  uint64_t droppedOldest_ = 0;
  uint64_t released_ = 0;
  uint64_t served_ = 0;
  std::unordered_map<std::string, ClientState, IdHash, std::equal_to<>>
      clients_;
  std::chrono::nanoseconds clientTTL_;
  int32_t maxClients_;
};

// Builds the one store of the process. A capacity or client limit at or
// below zero becomes 1. Returns nullptr when the slots cannot be allocated.
std::unique_ptr<Store> NewStore(int32_t capacity,
                                std::chrono::nanoseconds client_ttl,
                                int32_t max_clients);

}  // namespace stormtap
