// A bounded queue in front of Store::Add for one ingesting thread: Push
// encodes the connection on the caller's thread (Store::Encode) and a thread
// of the queue's own appends the records to the store in the order pushed
// (Store::AddEncoded), so that a backlog is parsed and encoded while the
// records before it are being stored.
//
// One thread pushes (the producer); the destructor, called by it, waits
// until every record pushed is in the store. The store outlives the queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "store/conn.h"
#include "store/store.h"

namespace stormtap {

class AddQueue {
 public:
  // Bytes of encoded records the queue holds at most: room for a few
  // thousand records, so that reading a backlog goes on while the queue's
  // thread waits for a processor for a few milliseconds. An empty queue
  // starts again at the ring's start, so a log whose lines come a few at a
  // time touches only the ring's first pages.
  static constexpr size_t kBytes = 2 * 1024 * 1024;
  // A record whose entry would take more than this is added by Push itself,
  // once the queue has drained, rather than queued.
  static constexpr size_t kLargestQueued = kBytes / 4;
  // The records the queue's thread appends under one taking of the store's
  // lock at most, so that readers never wait long.
  static constexpr size_t kBatch = 64;
  // Once it has emptied the queue, the queue's thread lets records gather
  // for this long (less when the producer waits for room or the queue
  // stops) before it takes them, rather than being woken for each one; then
  // it sleeps until the next record. Even reading a backlog, the producer
  // fills only part of the queue in that time.
  static constexpr auto kGatherMicros = 200;

  explicit AddQueue(Store& store);
  ~AddQueue();
  AddQueue(const AddQueue&) = delete;
  AddQueue& operator=(const AddQueue&) = delete;

  // Adds c to the store after every connection pushed before it: encoded
  // now, appended by the queue's thread. Waits while the queue is full.
  void Push(const ConnView& c);

 private:
  // What the consumer is doing, for the producer to know whether to wake it.
  enum Phase : int { kRunning, kGathering, kIdle };

  // Waits until at least `bytes` of the ring are free.
  void AwaitRoom(size_t bytes);
  // Lets a waiter re-check its condition (taking and letting go of mu_).
  void Wake() ABSL_LOCKS_EXCLUDED(mu_);
  void Run() ABSL_LOCKS_EXCLUDED(mu_);
  // Appends the entries in [from, to) of the ring, kBatch at a time,
  // publishing the consumer's position after each batch.
  void Drain(uint64_t from, uint64_t to);

  bool Pending() const;
  bool GatherCut() const;
  bool RoomSeen() const;

  Store& store_;
  const std::unique_ptr<char[]> ring_;
  // Positions in the ring's bytes, counted from the start and never
  // wrapping: the producer's end of what it has pushed (written by the
  // producer only), and the consumer's end of what it has appended (written
  // by the consumer only). head_ <= tail_ <= head_ + kBytes.
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> head_{0};
  // The room the producer waits for, or 0 while it does not wait.
  std::atomic<size_t> wanted_room_{0};
  std::atomic<int> phase_{kRunning};
  std::atomic<bool> stopping_{false};
  // Taken only to sleep and to wake the other side.
  absl::Mutex mu_;
  std::jthread thread_;  // last: started once the rest is set up
};

}  // namespace stormtap
