#include "store/store.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "absl/status/status.h"

namespace stormtap {
namespace {

// Empties a slot and gives its texts' heap blocks back. Assigning Conn{}
// alone is not enough: a short (inline) string moved into a long one keeps
// the long one's block, so the old texts are moved out and destroyed first.
void Vacate(Conn& slot) {
  { Conn gone(std::move(slot)); }
  slot = Conn{};
}

// Bytes of physical RAM, or 0 when unknown.
uint64_t PhysicalRam() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

Store::Store(int32_t capacity, std::chrono::nanoseconds client_ttl,
             int32_t max_clients)
    : client_ttl_(client_ttl),
      max_clients_(std::max<int32_t>(max_clients, 1)),
      buf_(static_cast<size_t>(std::max<int32_t>(capacity, 1))) {}

absl::StatusOr<std::unique_ptr<Store>> NewStore(
    int32_t capacity, std::chrono::nanoseconds client_ttl,
    int32_t max_clients) {
  const uint64_t slots = static_cast<uint64_t>(std::max<int32_t>(capacity, 1));
  const absl::Status too_large = absl::ResourceExhaustedError(
      "no room for " + std::to_string(slots) + " connections");
  if (slots > std::vector<Conn>().max_size() || slots > SIZE_MAX / sizeof(Conn))
    return too_large;
  // The allocator maps lazily (jemalloc asks for no swap reservation), so a
  // slot array beyond the machine's RAM would not fail here but get the
  // process killed while the slots are filled in: refuse it up front.
  const uint64_t ram = PhysicalRam();
  if (ram != 0 && slots * sizeof(Conn) > ram) return too_large;
  try {
    return std::make_unique<Store>(capacity, client_ttl, max_clients);
  } catch (const std::bad_alloc&) {
    return too_large;
  } catch (const std::length_error&) {
    return too_large;
  }
}

// The slot offset_from_head places after head, for 0 <= offset_from_head <=
// capacity.
size_t Store::SlotOfLocked(int64_t offset_from_head) const {
  const int64_t cap = static_cast<int64_t>(buf_.size());
  int64_t i = head_ + offset_from_head;
  if (i >= cap) i -= cap;
  return static_cast<size_t>(i);
}

void Store::ResetSlotsLocked(int32_t from, int32_t count) {
  const int64_t cap = static_cast<int64_t>(buf_.size());
  int64_t i = from;
  for (int32_t k = 0; k < count; ++k) {
    Vacate(buf_[static_cast<size_t>(i)]);
    if (++i == cap) i = 0;
  }
}

void Store::Add(Conn c) {
  Conn gone;  // the overwritten connection, destroyed once the lock is free
  {
    absl::MutexLock lock(&mu_);
    const int32_t cap = CapacityLocked();
    if (size_ == cap) {
      gone = std::move(buf_[static_cast<size_t>(head_)]);
      head_ = head_ + 1 == cap ? 0 : head_ + 1;
      --size_;
      ++dropped_total_;
    }
    buf_[SlotOfLocked(size_)] = std::move(c);
    ++size_;
    ++total_;
  }
}

int32_t Store::DropOldest(double fraction) {
  absl::MutexLock lock(&mu_);
  const double want = static_cast<double>(size_) * fraction;
  // Truncate toward zero; a fraction above 1 (or NaN, or below 0) cannot
  // take more than is buffered or a negative count.
  int32_t n = 0;
  if (want >= static_cast<double>(size_)) {
    n = size_;
  } else if (want >= 1.0) {
    n = static_cast<int32_t>(want);
  }
  if (n < 1 && size_ > 0) n = 1;
  if (n == 0) return 0;
  ResetSlotsLocked(head_, n);
  head_ = static_cast<int32_t>(SlotOfLocked(n));
  size_ -= n;
  dropped_total_ += static_cast<uint64_t>(n);
  return n;
}

StoreStats Store::Stats() {
  absl::MutexLock lock(&mu_);
  StoreStats s;
  s.buffered = size_;
  s.capacity = CapacityLocked();
  s.first_seq = FirstSeqLocked();
  s.last_seq = total_;
  s.total = total_;
  s.served = served_;
  s.released = released_;
  s.dropped_total = dropped_total_;
  s.clients = static_cast<int32_t>(clients_.size());
  return s;
}

ReadResult Store::Read(std::string_view client, int64_t since, int32_t limit) {
  absl::MutexLock lock(&mu_);
  return ReadLocked(client, since, limit, Clock::now());
}

ReadResult Store::ReadAt(std::string_view client, int64_t since, int32_t limit,
                         Clock::time_point now) {
  absl::MutexLock lock(&mu_);
  return ReadLocked(client, since, limit, now);
}

void Store::Maintain() {
  absl::MutexLock lock(&mu_);
  ReleaseLocked(Clock::now());
}

void Store::MaintainAt(Clock::time_point now) {
  absl::MutexLock lock(&mu_);
  ReleaseLocked(now);
}

ReadResult Store::ReadLocked(std::string_view client, int64_t since,
                             int32_t limit, Clock::time_point now) {
  ReadResult r;
  const uint64_t base = total_ - static_cast<uint64_t>(size_);  // firstSeq - 1

  uint64_t c = total_;  // no cursor and no remembered one: start live
  if (since >= 0) {
    c = static_cast<uint64_t>(since);
  } else if (!client.empty()) {
    if (auto it = clients_.find(client); it != clients_.end())
      c = it->second.cursor;
  }
  if (c > total_) {
    r.reset = true;
    c = total_;
  }
  if (c < base) {  // c + 1 < firstSeq: fallen behind the buffer
    r.dropped = base - c;
    c = base;
  }

  uint64_t n = total_ - c;
  if (limit > 0 && n > static_cast<uint64_t>(limit))
    n = static_cast<uint64_t>(limit);
  r.conns.reserve(static_cast<size_t>(n));
  const int64_t from = static_cast<int64_t>(c - base);
  for (uint64_t i = 0; i < n; ++i)
    r.conns.push_back(buf_[SlotOfLocked(from + static_cast<int64_t>(i))]);

  r.next = c + n;
  r.pending = total_ - r.next;
  served_ += n;

  if (!client.empty()) {
    auto it = clients_.find(client);
    if (it == clients_.end()) {
      if (clients_.size() >= static_cast<size_t>(max_clients_))
        EvictOldestClientLocked();
      it = clients_.emplace(std::string(client), ClientState{}).first;
    }
    it->second.cursor = r.next;
    it->second.seen = now;
    ReleaseLocked(now);
  }
  return r;
}

void Store::EvictOldestClientLocked() {
  auto oldest = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (oldest == clients_.end() || it->second.seen < oldest->second.seen)
      oldest = it;
  }
  if (oldest != clients_.end()) clients_.erase(oldest);
}

void Store::ReleaseLocked(Clock::time_point now) {
  if (clients_.empty()) return;
  uint64_t m = total_;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (now - it->second.seen > client_ttl_) {
      it = clients_.erase(it);
      continue;
    }
    m = std::min(m, it->second.cursor);
    ++it;
  }
  if (clients_.empty()) return;
  if (m < FirstSeqLocked()) return;
  const uint64_t base = total_ - static_cast<uint64_t>(size_);
  const int32_t count = static_cast<int32_t>(
      std::min<uint64_t>(m - base, static_cast<uint64_t>(size_)));
  ResetSlotsLocked(head_, count);
  head_ = static_cast<int32_t>(SlotOfLocked(count));
  size_ -= count;
  released_ += static_cast<uint64_t>(count);
}

}  // namespace stormtap
