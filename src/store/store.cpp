#include "store/store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "base/mutex_lock.h"
#include "store/record.h"

namespace stormtap {
namespace {

// Bytes of physical RAM, or 0 when unknown.
uint64_t PhysicalRam() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// The ring of record starts, left uninitialised: a large one is mapped by
// the kernel only as the buffer fills.
uint64_t* NewRing(int32_t capacity) {
  return new uint64_t[static_cast<size_t>(capacity)];
}

// A segment of whole pages is mapped on its own, so that freeing it unmaps
// it and never hands its pages to anything else: the kernel may still be
// reading pages lent to it (see RecordRun::lendable) after the segment is
// freed. The short segments of tests are allocated plainly, and never lent.
constexpr size_t kPageBytes = 4096;

bool Lendable(size_t segment_bytes) { return segment_bytes % kPageBytes == 0; }

// A large segment is mapped on its own at an address that is a multiple of
// its size, and the kernel is asked to back it with one huge page where it
// can (with transparent huge pages off, it is ordinary pages). Unmapped when
// the last reference goes.
std::shared_ptr<char[]> NewLargeSegment(size_t bytes) {
  const size_t span = 2 * bytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* const base = static_cast<char*>(raw);
  const uintptr_t at = reinterpret_cast<uintptr_t>(base);
  char* const start = base + ((bytes - at % bytes) % bytes);
  // Give back the parts before and after the aligned span.
  if (start != base) ::munmap(base, static_cast<size_t>(start - base));
  char* const tail = start + bytes;
  if (tail != base + span) {
    ::munmap(tail, static_cast<size_t>(base + span - tail));
  }
  (void)::madvise(start, bytes, MADV_HUGEPAGE);
  return std::shared_ptr<char[]>(start,
                                 [bytes](char* p) { ::munmap(p, bytes); });
}

// A small segment (large ones come from SegmentMaker).
std::shared_ptr<char[]> NewSegment(size_t bytes) {
  if (!Lendable(bytes)) return std::shared_ptr<char[]>(new char[bytes]);
  void* raw = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  return std::shared_ptr<char[]>(static_cast<char*>(raw),
                                 [bytes](char* p) { ::munmap(p, bytes); });
}

}  // namespace

// Maps large segments ahead of need on a thread of its own, their pages
// already faulted in, so that the thread filling the store does not wait for
// the kernel to clear them: one segment at most is kept ready.
class SegmentMaker {
 public:
  explicit SegmentMaker(size_t bytes)
      : bytes_(bytes), thread_([this] { Run(); }) {}
  ~SegmentMaker() {
    {
      MutexLock lock(&mu_);
      stopping_ = true;
    }
    thread_.join();
  }
  SegmentMaker(const SegmentMaker&) = delete;
  SegmentMaker& operator=(const SegmentMaker&) = delete;

  // The ready segment, or a new one when none is ready yet; the next is
  // then made in the background.
  std::shared_ptr<char[]> Take() ABSL_LOCKS_EXCLUDED(mu_) {
    std::shared_ptr<char[]> segment;
    {
      MutexLock lock(&mu_);
      segment = std::move(ready_);
      wanted_ = true;
    }
    return segment ? segment : NewLargeSegment(bytes_);
  }

 private:
  bool WakeSeen() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    SeenUnder(&mu_);
    const bool wake = wanted_ || stopping_;
    SeenDone(&mu_);
    return wake;
  }

  void Run() {
    for (;;) {
      {
        MutexLock lock(&mu_);
        Await(&mu_, absl::Condition(this, &SegmentMaker::WakeSeen));
        if (stopping_) return;
        wanted_ = false;
      }
      std::shared_ptr<char[]> segment;
      try {
        segment = NewLargeSegment(bytes_);
      } catch (const std::bad_alloc&) {
        continue;  // Take maps its own
      }
      // One write a page faults it in (a huge page where the kernel gives
      // one, else each 4 KiB page).
      for (size_t at = 0; at < bytes_; at += kPageBytes) segment[at] = 0;
      MutexLock lock(&mu_);
      ready_ = std::move(segment);
    }
  }

  const size_t bytes_;
  absl::Mutex mu_;
  std::shared_ptr<char[]> ready_ ABSL_GUARDED_BY(mu_);
  bool wanted_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: started once the rest is set up
};

namespace {

absl::StatusOr<std::unique_ptr<Store>> MakeStore(
    int32_t capacity, std::chrono::nanoseconds client_ttl, int32_t max_clients,
    size_t segment_bytes) {
  const uint64_t slots = static_cast<uint64_t>(std::max<int32_t>(capacity, 1));
  const absl::Status too_large = absl::ResourceExhaustedError(absl::StrFormat(
      "no se puede reservar memoria para %d conexiones (-max-conns)", slots));
  // The allocator maps lazily (jemalloc asks for no swap reservation), so a
  // buffer beyond the machine's RAM would not fail here but get the process
  // killed while it fills: refuse it up front.
  const uint64_t ram = PhysicalRam();
  if (ram != 0 && slots * Store::kLeastBytesPerRecord > ram) return too_large;
  try {
    return std::make_unique<Store>(capacity, client_ttl, max_clients,
                                   segment_bytes);
  } catch (const std::bad_alloc&) {
    return too_large;
  }
}

}  // namespace

void RecordRun::AppendTo(std::string& out) const {
  out.reserve(out.size() + size_);
  ForEachPiece([&out](std::string_view piece) { out.append(piece); });
}

std::string RecordRun::ToString() const {
  std::string out;
  AppendTo(out);
  return out;
}

Store::Store(int32_t capacity, std::chrono::nanoseconds client_ttl,
             int32_t max_clients, size_t segment_bytes)
    : client_ttl_(client_ttl),
      max_clients_(std::max<int32_t>(max_clients, 1)),
      capacity_(std::max<int32_t>(capacity, 1)),
      segment_bytes_(std::max<size_t>(segment_bytes, 1)),
      segment_shift_(std::has_single_bit(segment_bytes_)
                         ? std::countr_zero(segment_bytes_)
                         : -1),
      maker_(segment_bytes_ == kLargeSegmentBytes
                 ? std::make_unique<SegmentMaker>(segment_bytes_)
                 : nullptr),
      starts_(NewRing(capacity_)) {}

Store::~Store() { delete[] starts_; }

absl::StatusOr<std::unique_ptr<Store>> NewStore(
    int32_t capacity, std::chrono::nanoseconds client_ttl,
    int32_t max_clients) {
  return MakeStore(capacity, client_ttl, max_clients,
                   capacity >= Store::kLargeCapacity ? Store::kLargeSegmentBytes
                                                     : Store::kSegmentBytes);
}

absl::StatusOr<std::unique_ptr<Store>> NewStoreForTest(
    int32_t capacity, std::chrono::nanoseconds client_ttl, int32_t max_clients,
    size_t segment_bytes) {
  return MakeStore(capacity, client_ttl, max_clients, segment_bytes);
}

// The slot offset_from_head places after head, for 0 <= offset_from_head <=
// capacity.
size_t Store::SlotOfLocked(int64_t offset_from_head) const {
  int64_t i = head_ + offset_from_head;
  if (i >= capacity_) i -= capacity_;
  return static_cast<size_t>(i);
}

uint64_t Store::StartLocked(uint64_t k) const {
  if (k >= static_cast<uint64_t>(size_)) return end_;
  return starts_[SlotOfLocked(static_cast<int64_t>(k))];
}

namespace {

// True when s is the only reference to its segment. use_count() reads the
// count without ordering, so a reference is taken and dropped as well: that
// drop orders this thread after every former holder's release of theirs
// (their reads of the segment come before our writes to it).
bool SoleHolder(const std::shared_ptr<char[]>& s) {
  if (s.use_count() != 1) return false;
  std::shared_ptr<char[]> touch = s;
  touch.reset();
  return true;
}

}  // namespace

void Store::WriteLocked(std::string_view bytes) {
  while (!bytes.empty()) {
    const uint64_t at = end_ - segments_start_;
    const size_t index = static_cast<size_t>(
        segment_shift_ >= 0 ? at >> segment_shift_ : at / segment_bytes_);
    const size_t offset = static_cast<size_t>(
        segment_shift_ >= 0 ? at & (segment_bytes_ - 1) : at % segment_bytes_);
    if (index == segments_.size()) {
      // The spare was recycled only when nothing else held it; a new segment
      // is the one allocation under the lock, once per segment's worth (a
      // large one is usually ready made).
      if (spare_) {
        segments_.push_back(std::move(spare_));
      } else if (maker_) {
        segments_.push_back(maker_->Take());
      } else {
        segments_.push_back(NewSegment(segment_bytes_));
      }
    }
    const size_t n = std::min(bytes.size(), segment_bytes_ - offset);
    std::memcpy(segments_[index].get() + offset, bytes.data(), n);
    end_ += n;
    bytes.remove_prefix(n);
  }
}

void Store::AppendRecordLocked(std::string_view record,
                               std::vector<Segment>& freed) {
  if (size_ == capacity_) {
    DropFrontLocked(1, freed);
    ++dropped_total_;
  }
  starts_[SlotOfLocked(size_)] = end_;
  ++size_;
  ++total_;
  WriteLocked(record);
}

void Store::DropFrontLocked(int32_t count, std::vector<Segment>& freed) {
  head_ = static_cast<int32_t>(SlotOfLocked(count));
  size_ -= count;
  const uint64_t first = StartLocked(0);
  while (!segments_.empty() && segments_start_ + segment_bytes_ <= first) {
    Segment gone = std::move(segments_.front());
    segments_.pop_front();
    segments_start_ += segment_bytes_;
    // Only the store holds it, nobody can take a new reference but through
    // the store, and the kernel was never lent its pages: safe to write
    // again.
    if (!spare_ && segments_start_ - segment_bytes_ >= lent_end_ &&
        SoleHolder(gone)) {
      spare_ = std::move(gone);
    } else {
      freed.push_back(std::move(gone));
    }
  }
}

void Store::Add(const ConnView& c) {
  // Each ingesting thread encodes into a buffer of its own, reused from line
  // to line, so that adding allocates nothing once it has grown to the
  // longest record.
  thread_local std::vector<char> buf(4096);
  const size_t bound = ConnJsonBound(c) + 1;
  if (bound > buf.size()) buf.resize(bound);
  char* const end = WriteConn(buf.data(), c);
  *end = ',';
  const std::string_view record(buf.data(),
                                static_cast<size_t>(end + 1 - buf.data()));
  std::vector<Segment> freed;  // let go once the lock is free
  MutexLock lock(&mu_);
  AppendRecordLocked(record, freed);
}

int32_t Store::DropOldest(double fraction) {
  std::vector<Segment> freed;
  MutexLock lock(&mu_);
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
  DropFrontLocked(n, freed);
  dropped_total_ += static_cast<uint64_t>(n);
  dropped_oldest_ += static_cast<uint64_t>(n);
  return n;
}

StoreStats Store::Stats() {
  MutexLock lock(&mu_);
  StoreStats s;
  s.buffered = size_;
  s.capacity = capacity_;
  s.first_seq = FirstSeqLocked();
  s.last_seq = total_;
  s.total = total_;
  s.served = served_;
  s.released = released_;
  s.dropped_total = dropped_total_;
  s.dropped_oldest = dropped_oldest_;
  s.clients = static_cast<int32_t>(clients_.size());
  return s;
}

uint64_t Store::MemoryBytes() {
  MutexLock lock(&mu_);
  const uint64_t segments = segments_.size() + (spare_ ? 1 : 0);
  return segments * segment_bytes_ +
         static_cast<uint64_t>(capacity_) * sizeof(uint64_t);
}

ReadResult Store::Read(std::string_view client, int64_t since, int32_t limit) {
  return ReadAt(client, since, limit, Clock::now());
}

ReadResult Store::ReadAt(std::string_view client, int64_t since, int32_t limit,
                         Clock::time_point now) {
  std::vector<Segment> freed;
  MutexLock lock(&mu_);
  return ReadLocked(client, since, limit, now, freed);
}

void Store::Maintain() { MaintainAt(Clock::now()); }

void Store::MaintainAt(Clock::time_point now) {
  std::vector<Segment> freed;
  MutexLock lock(&mu_);
  ReleaseLocked(now, freed);
}

ReadResult Store::ReadLocked(std::string_view client, int64_t since,
                             int32_t limit, Clock::time_point now,
                             std::vector<Segment>& freed) {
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
  if (n > 0) {
    const uint64_t from = StartLocked(c - base);
    const uint64_t to = StartLocked(c - base + n) - 1;  // without the comma
    const size_t first =
        static_cast<size_t>((from - segments_start_) / segment_bytes_);
    const size_t last =
        static_cast<size_t>((to - 1 - segments_start_) / segment_bytes_);
    r.records.segments_.assign(segments_.begin() + first,
                               segments_.begin() + last + 1);
    r.records.segment_bytes_ = segment_bytes_;
    r.records.offset_ =
        static_cast<size_t>((from - segments_start_) % segment_bytes_);
    r.records.size_ = static_cast<size_t>(to - from);
    if (r.records.size_ >= kLendFromBytes && Lendable(segment_bytes_)) {
      r.records.lendable_ = true;
      lent_end_ = std::max(lent_end_, to);
    }
  }
  r.count = n;
  r.next = c + n;
  r.pending = total_ - r.next;
  served_ += n;

  if (!client.empty()) {
    auto it = clients_.find(client);
    if (it == clients_.end()) {
      // Past the pace for new names: served as the anonymous read it was.
      if (!AdmitNewNameLocked(now)) return r;
      if (clients_.size() >= static_cast<size_t>(max_clients_))
        EvictOldestClientLocked();
      it = clients_.emplace(std::string(client), ClientState{}).first;
    }
    it->second.cursor = r.next;
    it->second.seen = now;
    ReleaseLocked(now, freed);
  }
  return r;
}

bool Store::AdmitNewNameLocked(Clock::time_point now) {
  constexpr auto kInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
      kNewNamesPerSecond;
  const Clock::time_point due = std::max(new_name_due_, now);
  if (due - now > kInterval * (kNewNamesBurst - 1)) return false;
  new_name_due_ = due + kInterval;
  return true;
}

void Store::EvictOldestClientLocked() {
  auto oldest = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (oldest == clients_.end() || it->second.seen < oldest->second.seen)
      oldest = it;
  }
  if (oldest != clients_.end()) clients_.erase(oldest);
}

void Store::ReleaseLocked(Clock::time_point now, std::vector<Segment>& freed) {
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
  if (count == 0) return;
  DropFrontLocked(count, freed);
  released_ += static_cast<uint64_t>(count);
}

}  // namespace stormtap
