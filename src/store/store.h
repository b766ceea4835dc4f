// The connection store: what the followers feed and the API reads. It keeps
// the newest connections, up to a fixed capacity, numbers them with sequence
// numbers, and remembers the cursor of each named reader so that records
// every reader has passed can be released early. Readers see a record once
// (cursor reads with `dropped`, `pending` and `reset`); the memory guard may
// drop the oldest part at any time.
//
// A connection never changes once stored, so it is kept as its finished JSON
// object, encoded once when it is added. The objects lie back to back, each
// followed by a comma, in a log of fixed-size segments; a ring holds where
// each buffered record starts. A run of consecutive records is therefore one
// byte range of the log: a read hands out that range together with shared
// references to the segments under it, and the answer is written around it
// without encoding or copying record by record. Segments are freed whole once
// no buffered record lies in them and no answer still refers to them.
//
// The segments themselves come from store/segments.h, the named readers'
// cursors are kept by store/readers.h; the store holds both under its lock.
//
// Store is safe for concurrent use: any number of threads may add, read
// and drop at once.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "store/attributes.h"
#include "store/conn.h"
#include "store/filter.h"
#include "store/readers.h"
#include "store/segments.h"

namespace stormtap {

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
  uint64_t dropped_oldest = 0;  // of dropped_total, those DropOldest discarded
  int32_t clients = 0;
};

// The JSON objects of a run of consecutive records joined by commas: the
// inside of an answer's "connections" array. It holds the segments it lies
// in, so it stays intact after the store has dropped the records.
class RecordRun {
 public:
  RecordRun() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The run's pages may be lent to the kernel to be sent without a copy:
  // its segments are mapped on their own, and the store neither writes them
  // again nor reuses them once it has handed the run out (it unmaps them).
  bool lendable() const { return lendable_; }

  // Calls f(std::string_view) for each contiguous piece, in order.
  template <typename F>
  void ForEachPiece(F&& f) const {
    if (!pieces_.empty()) {
      for (const std::string_view piece : pieces_) f(piece);
      return;
    }
    size_t offset = offset_;
    size_t left = size_;
    for (const auto& segment : segments_) {
      const size_t n = std::min(left, segment_bytes_ - offset);
      f(std::string_view(segment.get() + offset, n));
      left -= n;
      offset = 0;
    }
  }

  // The segments the run lies in, each segment_bytes() long.
  const std::vector<std::shared_ptr<const char[]>>& segments() const {
    return segments_;
  }
  size_t segment_bytes() const { return segment_bytes_; }

  void AppendTo(std::string& out) const;
  std::string ToString() const;

 private:
  friend class Store;

  std::vector<std::shared_ptr<const char[]>> segments_;
  size_t segment_bytes_ = 0;
  size_t offset_ = 0;  // where the run starts in segments_[0]
  size_t size_ = 0;
  bool lendable_ = false;
  // A filtered run is not one range: it is these pieces, in order, each in
  // one of segments_ (empty for a run that is one range).
  std::vector<std::string_view> pieces_;
};

// A record as Store::Encode prepares it on the caller's thread, before the
// store's lock is taken: its JSON object with the comma after it, the
// attributes that need no table of names, and the names the store's tables
// turn into ids. The views point into memory the caller keeps until
// Store::AddEncoded returns.
struct EncodedRecord {
  std::string_view record;
  std::string_view method;
  std::string_view host;
  std::string_view vhost;
  uint32_t status = 0;  // clamped to RecordAttributes::kMaxStatus
  uint32_t country = 0;
  UaClass ua_class = UaClass::kNone;
  std::optional<std::array<uint8_t, 16>> address;
};

// What a read tells of each record it hands out beyond its JSON, when asked.
struct RecordFacts {
  uint32_t size = 0;  // the record's JSON object, without the comma after it
  UaClass ua_class = UaClass::kNone;
  std::string_view vhost;  // valid as long as the store is
};

// One cursor read: see Store::Read.
struct ReadRequest {
  std::string_view client;
  int64_t since = -1;
  int32_t limit = 0;
  // Null or empty: every record. Otherwise the read hands out only the
  // records the filter lets through; it must outlive the read.
  const RecordFilter* filter = nullptr;
  // Fill ReadResult::facts.
  bool facts = false;
};

// What one cursor read returns.
struct ReadResult {
  RecordRun records;  // oldest first
  // With ReadRequest::facts, one for each record of `records`, in order.
  std::vector<RecordFacts> facts;
  uint64_t count = 0;
  uint64_t next = 0;
  uint64_t dropped = 0;
  uint64_t pending = 0;
  bool reset = false;
};

class Store {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes in one segment of the record log.
  static constexpr size_t kSegmentBytes = 64 * 1024;
  // A store of at least kLargeCapacity records uses segments of
  // kLargeSegmentBytes instead, each mapped on its own and offered to the
  // kernel as one huge page: filling hundreds of megabytes then costs a few
  // hundred page faults rather than one per 4 KiB. Even a full buffer of the
  // shortest records spans dozens of them, so the unused tail of the newest
  // segment stays a small part of the whole.
  static constexpr size_t kLargeSegmentBytes = 2 * 1024 * 1024;
  static constexpr int32_t kLargeCapacity = 262144;
  // The pace at which new reader names are remembered (see Readers).
  static constexpr int kNewNamesPerSecond = Readers::kNewNamesPerSecond;
  static constexpr int kNewNamesBurst = Readers::kNewNamesBurst;
  // The least a buffered record can take: its slot in the ring and the
  // shortest record, {"ip":"","time":"0001-01-01T00:00:00Z","status":0,
  // "bytes":0} with its comma. A capacity whose full buffer would exceed the
  // machine's RAM even at this size is refused. The slot of its attributes
  // (RecordAttributes) counts too.
  static constexpr uint64_t kLeastBytesPerRecord =
      8 + sizeof(RecordAttributes) + 61;
  // The bounds of the tables of names the attributes refer to (NameIds):
  // methods have 6 bits, senders and virtual hosts 16.
  static constexpr uint32_t kMaxMethodIds = 62;
  static constexpr uint32_t kMaxHostIds = 65534;
  // A read of at least this many bytes of records hands out a lendable run
  // (RecordRun::lendable) where the segments allow it; shorter runs are
  // cheaper copied.
  static constexpr size_t kLendFromBytes = 4096;

  // Made by NewStore, which refuses a capacity the machine cannot hold.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends c as the newest record (sequence number total + 1), overwriting
  // the oldest when the buffer is full (that one counts as dropped). The
  // record is encoded before the lock is taken. When memory for a segment
  // cannot be had, the process ends (abort).
  void Add(const ConnView& c);
  void Add(const Conn& c) { Add(ViewOf(c)); }

  // Add in two halves, for a caller that encodes on one thread and adds on
  // another (AddQueue). Encode does what Add does before it takes the lock:
  // it writes c's record at `out`, which has room for EncodedBound(c) bytes,
  // and returns it with its attributes; method, host and vhost still point
  // into c. AddEncoded appends such records in order, as Add would one by
  // one, taking the lock once for them all.
  static size_t EncodedBound(const ConnView& c);
  static EncodedRecord Encode(const ConnView& c, char* out);
  // Encode in two steps, so that a queue can take the second off the
  // encoding thread: EncodeRecord leaves ua_class and address unset, and
  // ClassifyRecord sets them from the connection's user agent and address.
  static EncodedRecord EncodeRecord(const ConnView& c, char* out);
  static void ClassifyRecord(std::string_view ua, std::string_view ip,
                             EncodedRecord& e);
  void AddEncoded(std::span<const EncodedRecord> records);

  // Drops the oldest `fraction` of the buffered records (truncated, at least
  // one when any is buffered, never more than all); returns how many.
  int32_t DropOldest(double fraction);

  StoreStats Stats();

  // Bytes the store holds: its segments (a spare one included), the ring
  // of record starts and the ring of attributes, and the tables of names.
  // The rings, 8 + 24 bytes per slot of the capacity, are allocated once and
  // stay; dropping records frees only segments. Segments
  // the store no longer holds but an answer in flight still does are not
  // counted.
  uint64_t MemoryBytes();

  // One cursor read of up to `limit` records after `since` (since < 0: no
  // cursor, a named reader resumes from its remembered one and anyone else
  // starts live; limit <= 0: no limit). A non-empty client is remembered (the
  // least recently seen is forgotten when the registry is full; a new name
  // beyond Readers' pace is not) and records every remembered reader has
  // passed are released.
  ReadResult Read(std::string_view client, int64_t since, int32_t limit);
  // The same with a filter: the cursor (next, a named reader's) moves over
  // every record read, whether it passes or not, and `dropped` still counts
  // every record lost before the cursor; `count` and the records are those
  // that pass, at most `limit` of them (the read stops after the limit-th).
  ReadResult Read(const ReadRequest& request);

  // Forgets readers idle longer than the TTL and releases what the rest have
  // passed.
  void Maintain();

  // The same operations at a given monotonic time, for tests.
  ReadResult ReadAt(std::string_view client, int64_t since, int32_t limit,
                    Clock::time_point now);
  ReadResult ReadAt(const ReadRequest& request, Clock::time_point now);
  void MaintainAt(Clock::time_point now);

 private:
  friend struct StoreProbe;  // lets the unit tests inspect the layout
  friend absl::StatusOr<std::unique_ptr<Store>> NewStore(
      int32_t capacity, std::chrono::nanoseconds client_ttl,
      int32_t max_clients);
  friend absl::StatusOr<std::unique_ptr<Store>> NewStoreForTest(
      int32_t capacity, std::chrono::nanoseconds client_ttl,
      int32_t max_clients, size_t segment_bytes);

  using Segment = std::shared_ptr<char[]>;

  // Takes the rings `starts` and `attributes` (capacity slots, at least 1)
  // to own.
  Store(int32_t capacity, std::chrono::nanoseconds client_ttl,
        int32_t max_clients, size_t segment_bytes, uint64_t* starts,
        RecordAttributes* attributes);
  // What NewStore and NewStoreForTest do.
  static absl::StatusOr<std::unique_ptr<Store>> Make(
      int32_t capacity, std::chrono::nanoseconds client_ttl,
      int32_t max_clients, size_t segment_bytes);

  // Sequence number of the oldest buffered record (LastSeq + 1 when empty).
  uint64_t FirstSeqLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return total_ - static_cast<uint64_t>(size_) + 1;
  }
  size_t SlotOfLocked(int64_t offset_from_head) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Log position where the k-th buffered record (0 = oldest) starts; k ==
  // size_ gives the end of the newest.
  uint64_t StartLocked(uint64_t k) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Adds a record: its JSON followed by a comma. An error when a segment
  // the record needs cannot be had: the record is then counted but only
  // partly written, and the store must not be used again.
  absl::Status AppendRecordLocked(std::string_view record,
                                  const RecordAttributes& attributes,
                                  std::vector<Segment>& freed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status WriteLocked(std::string_view bytes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A segment for the end of the log: the spare, else a new one.
  absl::StatusOr<Segment> NextSegmentLocked()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Forgets the `count` oldest records and the segments no buffered record
  // lies in any more; those go to `freed`, to be let go once the lock is free
  // (one is kept as the spare when nothing else holds it).
  void DropFrontLocked(int32_t count, std::vector<Segment>& freed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  ReadResult ReadLocked(const ReadRequest& request, Clock::time_point now,
                        std::vector<Segment>& freed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The records from the cursor c on that pass `filter`, at most `limit`
  // (<= 0: no limit), into r; returns the cursor after the last record read.
  uint64_t ReadFilteredLocked(const ReadRequest& request, uint64_t c,
                              ReadResult& r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The run of log positions [from, to) as a RecordRun (without lending).
  void HoldRangeLocked(uint64_t from, uint64_t to, RecordRun& run) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The bytes at log positions [from, to): a view into one segment, or a
  // copy into scratch when they straddle two.
  std::string_view BytesLocked(uint64_t from, uint64_t to,
                               std::string& scratch) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  RecordFacts FactsLocked(uint64_t k) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ReleaseLocked(Clock::time_point now, std::vector<Segment>& freed)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Fixed at construction; read without the lock.
  const int32_t capacity_;
  const size_t segment_bytes_;
  // log2(segment_bytes_) when it is a power of two (every size but some
  // tests' own), so that a position's segment is found by a shift; else -1,
  // and it is found by a division.
  const int segment_shift_;
  // Makes large segments ahead of need (SegmentMaker::kReady at most are
  // kept ready, which MemoryBytes leaves out); null for small ones.
  const std::unique_ptr<SegmentMaker> maker_;

  // mu_ guards everything below. Invariants while it is free:
  //  - the buffered records are seq FirstSeq()..total_; the k-th of them
  //    (oldest first) starts at log position starts_[(head_ + k) %
  //    capacity_], 0 <= size_ <= capacity_; starts only go up, and each
  //    record runs to the next one's start (the newest to end_), its last
  //    byte the comma that follows its JSON object;
  //  - log position p lies in segments_[(p - segments_start_) /
  //    segment_bytes_] at that remainder; segments_start_ is a multiple of
  //    segment_bytes_ within one segment before the oldest record's start (or
  //    end_ when nothing is buffered), so no segment is held that no buffered
  //    record lies in, and the segments cover up to end_;
  //  - total_ == size_ + dropped_total_ + released_ (every record added is
  //    buffered, dropped for room or by the guard, or released);
  //  - every cursor readers_ remembers is <= total_.
  // A segment handed to a reader is never written again below the end it had
  // then, and is only recycled as the spare once nothing else holds it and
  // no lendable run was handed out from it. No
  // operation logs, does I/O or frees a segment under mu_. It is taken with
  // MutexLock (base/mutex_lock.h), which ThreadSanitizer can see.
  mutable absl::Mutex mu_;
  // Owned (freed by the destructor); the pointer is fixed, the slots are
  // guarded.
  uint64_t* const starts_ ABSL_PT_GUARDED_BY(mu_);
  // The attributes of the record whose start is in the same slot of starts_;
  // owned like it.
  RecordAttributes* const attributes_ ABSL_PT_GUARDED_BY(mu_);
  NameIds methods_ ABSL_GUARDED_BY(mu_){kMaxMethodIds};
  NameIds hosts_ ABSL_GUARDED_BY(mu_){kMaxHostIds};
  NameIds vhosts_ ABSL_GUARDED_BY(mu_){kMaxHostIds};
  int32_t head_ ABSL_GUARDED_BY(mu_) = 0;
  int32_t size_ ABSL_GUARDED_BY(mu_) = 0;
  std::deque<Segment> segments_ ABSL_GUARDED_BY(mu_);
  uint64_t segments_start_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t end_ ABSL_GUARDED_BY(mu_) = 0;
  Segment spare_ ABSL_GUARDED_BY(mu_);
  // Where the furthest lendable run handed out ends: a segment that starts
  // below it may have been lent, and is never recycled.
  uint64_t lent_end_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t total_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t dropped_total_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t dropped_oldest_ ABSL_GUARDED_BY(mu_) = 0;  // of dropped_total_
  uint64_t released_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t served_ ABSL_GUARDED_BY(mu_) = 0;
  Readers readers_ ABSL_GUARDED_BY(mu_);
};

// Builds the one store of the process, with segments of kSegmentBytes, or of
// kLargeSegmentBytes from kLargeCapacity records up. A capacity or client
// limit at or below zero becomes 1. ResourceExhausted when the ring of record
// starts cannot be allocated, or when a full buffer could not fit in the
// machine's RAM (Store::kLeastBytesPerRecord); its message is the start-up
// line "no se puede reservar memoria para N conexiones (-max-conns)".
absl::StatusOr<std::unique_ptr<Store>> NewStore(
    int32_t capacity, std::chrono::nanoseconds client_ttl, int32_t max_clients);

// The same with segments of the given size, so that tests can make records
// straddle them.
absl::StatusOr<std::unique_ptr<Store>> NewStoreForTest(
    int32_t capacity, std::chrono::nanoseconds client_ttl, int32_t max_clients,
    size_t segment_bytes);

}  // namespace stormtap
