#include "store/add_queue.h"

#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "absl/time/time.h"
#include "base/mutex_lock.h"

namespace stormtap {
namespace {

// Each entry starts at a multiple of 8 bytes of the ring with this head,
// followed by the record, its method, host and virtual host, and the
// connection's user agent and address, from which the queue's thread works
// out the record's user-agent class and address attributes. An entry
// never wraps: where the next one would not fit before the ring's end, a
// head whose record_size is kSkip says the rest of the ring is unused.
struct EntryHead {
  uint32_t record_size;
  uint32_t method_size;
  uint32_t host_size;
  uint32_t vhost_size;
  uint32_t ua_size;
  uint32_t ip_size;
  uint32_t status;
  uint32_t country;
};

constexpr uint32_t kSkip = ~uint32_t{0};

constexpr size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

AddQueue::AddQueue(Store& store)
    : store_(store), ring_(new char[kBytes]), thread_([this] { Run(); }) {}

AddQueue::~AddQueue() {
  // Every push came before this on the same thread: the queue's thread sees
  // them all before it sees the stop, and appends them before it ends.
  stopping_.store(true);
  Wake();
  thread_.join();
}

void AddQueue::Wake() { MutexLock lock(&mu_); }

bool AddQueue::RoomSeen() const {
  return kBytes - (tail_.load() - head_.load()) >= wanted_room_.load();
}

bool AddQueue::Pending() const {
  return tail_.load() != head_.load() || stopping_.load();
}

bool AddQueue::GatherCut() const {
  return wanted_room_.load() != 0 || stopping_.load();
}

void AddQueue::AwaitRoom(size_t bytes) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (kBytes - (tail - head_.load(std::memory_order_acquire)) >= bytes) return;
  // Said before the condition reads head_, and the consumer reads it after
  // it publishes head_: one of the two sees the other.
  wanted_room_.store(bytes);
  {
    MutexLock lock(&mu_);
    Await(&mu_, absl::Condition(this, &AddQueue::RoomSeen));
  }
  wanted_room_.store(0);
}

void AddQueue::Push(const ConnView& c) {
  const size_t names = c.method.size() + c.host.size() + c.vhost.size() +
                       c.ua.size() + c.ip.size();
  const size_t bound =
      RoundUp8(sizeof(EntryHead) + Store::EncodedBound(c) + names);
  if (bound > kLargestQueued) {
    AwaitRoom(kBytes);  // the queue is empty: nothing is left to go first
    store_.Add(c);
    return;
  }
  uint64_t tail = tail_.load(std::memory_order_relaxed);
  size_t at = static_cast<size_t>(tail % kBytes);
  // Where the entry would not fit before the ring's end, or where the queue
  // is empty (and the skip leaves room for it), it goes to the ring's start.
  const bool empty = head_.load(std::memory_order_acquire) == tail;
  const size_t skip =
      kBytes - at < bound || (empty && at >= bound) ? kBytes - at : 0;
  AwaitRoom(skip + bound);
  if (skip != 0) {
    std::memcpy(ring_.get() + at, &kSkip, sizeof kSkip);
    tail += skip;
    at = 0;
  }
  char* const entry = ring_.get() + at;
  const EncodedRecord e = Store::EncodeRecord(c, entry + sizeof(EntryHead));
  char* p = entry + sizeof(EntryHead) + e.record.size();
  for (const std::string_view name : {e.method, e.host, e.vhost, c.ua, c.ip}) {
    if (name.empty()) continue;  // its data may be null
    std::memcpy(p, name.data(), name.size());
    p += name.size();
  }
  EntryHead head{};
  head.record_size = static_cast<uint32_t>(e.record.size());
  head.method_size = static_cast<uint32_t>(e.method.size());
  head.host_size = static_cast<uint32_t>(e.host.size());
  head.vhost_size = static_cast<uint32_t>(e.vhost.size());
  head.ua_size = static_cast<uint32_t>(c.ua.size());
  head.ip_size = static_cast<uint32_t>(c.ip.size());
  head.status = e.status;
  head.country = e.country;
  std::memcpy(entry, &head, sizeof head);
  tail += RoundUp8(static_cast<size_t>(p - entry));
  // Published before the phase is read, and the consumer sets its phase
  // before its condition reads tail_: one of the two sees the other.
  tail_.store(tail);
  // A gathering consumer wakes by itself within kGatherMicros, long before
  // the ring can fill: only a sleeping one is woken (a wake is a system
  // call, as dear as storing a few records).
  if (phase_.load() == kIdle) Wake();
}

void AddQueue::Drain(uint64_t from, uint64_t to) {
  std::array<EncodedRecord, kBatch> batch;
  size_t n = 0;
  const auto flush = [&](uint64_t upto) {
    if (n > 0)
      store_.AddEncoded(std::span<const EncodedRecord>(batch.data(), n));
    n = 0;
    head_.store(upto);
    if (wanted_room_.load() != 0) Wake();
  };
  uint64_t at = from;
  while (at < to) {
    const size_t offset = static_cast<size_t>(at % kBytes);
    const char* const entry = ring_.get() + offset;
    uint32_t record_size = 0;
    std::memcpy(&record_size, entry, sizeof record_size);
    if (record_size == kSkip) {
      at += kBytes - offset;
      continue;
    }
    EntryHead head;
    std::memcpy(&head, entry, sizeof head);
    const char* p = entry + sizeof head;
    EncodedRecord& e = batch[n++];
    e.record = std::string_view(p, head.record_size);
    p += head.record_size;
    e.method = std::string_view(p, head.method_size);
    p += head.method_size;
    e.host = std::string_view(p, head.host_size);
    p += head.host_size;
    e.vhost = std::string_view(p, head.vhost_size);
    p += head.vhost_size;
    const std::string_view ua(p, head.ua_size);
    p += head.ua_size;
    const std::string_view ip(p, head.ip_size);
    p += head.ip_size;
    e.status = head.status;
    e.country = head.country;
    Store::ClassifyRecord(ua, ip, e);
    at += RoundUp8(static_cast<size_t>(p - entry));
    if (n == kBatch) flush(at);
  }
  flush(to);
}

void AddQueue::Run() {
  uint64_t head = 0;
  for (;;) {
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    if (tail != head) {
      Drain(head, tail);
      head = tail;
      continue;
    }
    if (stopping_.load()) {
      // Every push was published before the stop was.
      if (tail_.load() == head) return;
      continue;
    }
    // Empty: let records gather for a moment, then sleep until the next.
    phase_.store(kGathering);
    {
      MutexLock lock(&mu_);
      (void)AwaitWithTimeout(&mu_, absl::Condition(this, &AddQueue::GatherCut),
                             absl::Microseconds(kGatherMicros));
    }
    if (tail_.load() == head) {
      phase_.store(kIdle);
      MutexLock lock(&mu_);
      Await(&mu_, absl::Condition(this, &AddQueue::Pending));
    }
    phase_.store(kRunning);
  }
}

}  // namespace stormtap
