#include "store/store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/ip_address.h"
#include "base/log.h"
#include "base/mutex_lock.h"
#include "store/record.h"

namespace stormtap {
namespace {

constexpr uintptr_t kHugePageBytes = 2 * 1024 * 1024;

// Bytes of physical RAM, or 0 when unknown.
uint64_t PhysicalRam() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// The ring of record starts, left uninitialised: a large one is mapped by
// the kernel only as the buffer fills. Null when it cannot be allocated.
uint64_t* NewRing(int32_t capacity) {
  return new (std::nothrow) uint64_t[static_cast<size_t>(capacity)];
}

// The ring of attributes, left uninitialised like the ring of starts.
RecordAttributes* NewAttributeRing(int32_t capacity) {
  return new (std::nothrow) RecordAttributes[static_cast<size_t>(capacity)];
}

// Offers the whole huge pages inside [p, p + bytes) to the kernel to be
// backed as such: a ring of a large store then fills with a fault every
// 2 MiB rather than every 4 KiB. Nothing is touched.
void OfferHugePages(void* p, size_t bytes) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t to = (start + bytes) & ~(kHugePageBytes - 1);
  if (to > from) {
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<Store>> Store::Make(
    int32_t capacity, std::chrono::nanoseconds client_ttl, int32_t max_clients,
    size_t segment_bytes) {
  const int32_t slots = std::max<int32_t>(capacity, 1);
  const absl::Status too_large = absl::ResourceExhaustedError(absl::StrFormat(
      "no se puede reservar memoria para %d conexiones (-max-conns)", slots));
  // The allocator maps lazily (jemalloc asks for no swap reservation), so a
  // buffer beyond the machine's RAM would not fail here but get the process
  // killed while it fills: refuse it up front.
  const uint64_t ram = PhysicalRam();
  if (ram != 0 && static_cast<uint64_t>(slots) * kLeastBytesPerRecord > ram)
    return too_large;
  std::unique_ptr<uint64_t[]> starts(NewRing(slots));
  if (starts == nullptr) return too_large;
  std::unique_ptr<RecordAttributes[]> attributes(NewAttributeRing(slots));
  if (attributes == nullptr) return too_large;
  if (segment_bytes == kLargeSegmentBytes) {
    OfferHugePages(starts.get(), static_cast<size_t>(slots) * sizeof(uint64_t));
    OfferHugePages(attributes.get(),
                   static_cast<size_t>(slots) * sizeof(RecordAttributes));
  }
  std::unique_ptr<Store> store(new Store(slots, client_ttl, max_clients,
                                         segment_bytes, starts.get(),
                                         attributes.get()));
  (void)starts.release();  // the store's own now
  (void)attributes.release();
  return store;
}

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
             int32_t max_clients, size_t segment_bytes, uint64_t* starts,
             RecordAttributes* attributes)
    : capacity_(std::max<int32_t>(capacity, 1)),
      segment_bytes_(std::max<size_t>(segment_bytes, 1)),
      segment_shift_(std::has_single_bit(segment_bytes_)
                         ? std::countr_zero(segment_bytes_)
                         : -1),
      maker_(segment_bytes_ == kLargeSegmentBytes
                 ? std::make_unique<SegmentMaker>(segment_bytes_)
                 : nullptr),
      starts_(starts),
      attributes_(attributes),
      readers_(client_ttl, max_clients) {}

Store::~Store() {
  delete[] starts_;
  delete[] attributes_;
}

absl::StatusOr<std::unique_ptr<Store>> NewStore(
    int32_t capacity, std::chrono::nanoseconds client_ttl,
    int32_t max_clients) {
  return Store::Make(capacity, client_ttl, max_clients,
                     capacity >= Store::kLargeCapacity
                         ? Store::kLargeSegmentBytes
                         : Store::kSegmentBytes);
}

absl::StatusOr<std::unique_ptr<Store>> NewStoreForTest(
    int32_t capacity, std::chrono::nanoseconds client_ttl, int32_t max_clients,
    size_t segment_bytes) {
  return Store::Make(capacity, client_ttl, max_clients, segment_bytes);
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

absl::StatusOr<Store::Segment> Store::NextSegmentLocked() {
  // The spare was recycled only when nothing else held it; a new segment is
  // the one allocation under the lock, once per segment's worth (a large one
  // is usually ready made).
  if (spare_) return std::move(spare_);
  if (maker_) return maker_->Take();
  return NewSegment(segment_bytes_);
}

absl::Status Store::WriteLocked(std::string_view bytes) {
  while (!bytes.empty()) {
    const uint64_t at = end_ - segments_start_;
    const size_t index = static_cast<size_t>(
        segment_shift_ >= 0 ? at >> segment_shift_ : at / segment_bytes_);
    const size_t offset = static_cast<size_t>(
        segment_shift_ >= 0 ? at & (segment_bytes_ - 1) : at % segment_bytes_);
    if (index == segments_.size()) {
      absl::StatusOr<Segment> segment = NextSegmentLocked();
      if (!segment.ok()) return segment.status();
      segments_.push_back(*std::move(segment));
    }
    const size_t n = std::min(bytes.size(), segment_bytes_ - offset);
    std::memcpy(segments_[index].get() + offset, bytes.data(), n);
    end_ += n;
    bytes.remove_prefix(n);
  }
  return absl::OkStatus();
}

absl::Status Store::AppendRecordLocked(std::string_view record,
                                       const RecordAttributes& attributes,
                                       std::vector<Segment>& freed) {
  if (size_ == capacity_) {
    DropFrontLocked(1, freed);
    ++dropped_total_;
  }
  const size_t slot = SlotOfLocked(size_);
  starts_[slot] = end_;
  attributes_[slot] = attributes;
  ++size_;
  ++total_;
  return WriteLocked(record);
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

size_t Store::EncodedBound(const ConnView& c) { return ConnJsonBound(c) + 1; }

EncodedRecord Store::EncodeRecord(const ConnView& c, char* out) {
  char* const end = WriteConn(out, c);
  *end = ',';
  EncodedRecord e;
  e.record = std::string_view(out, static_cast<size_t>(end + 1 - out));
  e.method = c.method;
  e.host = c.host;
  e.vhost = c.vhost;
  e.country = CountryNumber(CountryOfMembers(c.extra_members)).value_or(0);
  e.status = static_cast<uint32_t>(
      std::clamp<int32_t>(c.status, 0, RecordAttributes::kMaxStatus));
  return e;
}

void Store::ClassifyRecord(std::string_view ua, std::string_view ip,
                           EncodedRecord& e) {
  // Worked out before the lock is taken; each thread keeps a cache of its
  // own.
  thread_local UaClassCache ua_classes;
  e.ua_class = ua_classes.Classify(ua);
  e.address.reset();
  if (const std::optional<IpAddress> address = ParseIpAddress(ip)) {
    e.address = address->bytes;
  }
}

EncodedRecord Store::Encode(const ConnView& c, char* out) {
  EncodedRecord e = EncodeRecord(c, out);
  ClassifyRecord(c.ua, c.ip, e);
  return e;
}

void Store::Add(const ConnView& c) {
  // Each ingesting thread encodes into a buffer of its own, reused from line
  // to line, so that adding allocates nothing once it has grown to the
  // longest record.
  thread_local std::vector<char> buf(4096);
  const size_t bound = EncodedBound(c);
  if (bound > buf.size()) buf.resize(bound);
  const EncodedRecord e = Encode(c, buf.data());
  AddEncoded(std::span<const EncodedRecord>(&e, 1));
}

void Store::AddEncoded(std::span<const EncodedRecord> records) {
  std::vector<Segment> freed;  // let go once the lock is free
  absl::Status appended;
  {
    MutexLock lock(&mu_);
    for (const EncodedRecord& e : records) {
      RecordAttributes attributes;
      attributes.Set(e.status, methods_.Intern(e.method), e.country, e.ua_class,
                     e.address, hosts_.Intern(e.host), vhosts_.Intern(e.vhost));
      appended = AppendRecordLocked(e.record, attributes, freed);
      if (!appended.ok()) break;
    }
  }
  // The one place that decides what a segment that cannot be had means: the
  // record is already counted and partly written, so the store cannot go on.
  // The process ends here, as it always has when memory for a record runs
  // out, now with the reason on the log.
  if (!appended.ok()) {
    LogLine(absl::StrCat("[store] ", appended.message()));
    std::abort();
  }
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
  s.clients = static_cast<int32_t>(readers_.size());
  return s;
}

uint64_t Store::MemoryBytes() {
  MutexLock lock(&mu_);
  const uint64_t segments = segments_.size() + (spare_ ? 1 : 0);
  return segments * segment_bytes_ +
         static_cast<uint64_t>(capacity_) *
             (sizeof(uint64_t) + sizeof(RecordAttributes)) +
         methods_.MemoryBytes() + hosts_.MemoryBytes() + vhosts_.MemoryBytes();
}

ReadResult Store::Read(std::string_view client, int64_t since, int32_t limit) {
  return ReadAt(client, since, limit, Clock::now());
}

ReadResult Store::Read(const ReadRequest& request) {
  return ReadAt(request, Clock::now());
}

ReadResult Store::ReadAt(std::string_view client, int64_t since, int32_t limit,
                         Clock::time_point now) {
  ReadRequest request;
  request.client = client;
  request.since = since;
  request.limit = limit;
  return ReadAt(request, now);
}

ReadResult Store::ReadAt(const ReadRequest& request, Clock::time_point now) {
  std::vector<Segment> freed;
  MutexLock lock(&mu_);
  return ReadLocked(request, now, freed);
}

void Store::Maintain() { MaintainAt(Clock::now()); }

void Store::MaintainAt(Clock::time_point now) {
  std::vector<Segment> freed;
  MutexLock lock(&mu_);
  ReleaseLocked(now, freed);
}

ReadResult Store::ReadLocked(const ReadRequest& request, Clock::time_point now,
                             std::vector<Segment>& freed) {
  const std::string_view client = request.client;
  const int64_t since = request.since;
  const int32_t limit = request.limit;
  ReadResult r;
  const uint64_t base = total_ - static_cast<uint64_t>(size_);  // firstSeq - 1

  uint64_t c = total_;  // no cursor and no remembered one: start live
  if (since >= 0) {
    c = static_cast<uint64_t>(since);
  } else if (!client.empty()) {
    c = readers_.CursorOf(client).value_or(c);
  }
  if (c > total_) {
    r.reset = true;
    c = total_;
  }
  if (c < base) {  // c + 1 < firstSeq: fallen behind the buffer
    r.dropped = base - c;
    c = base;
  }

  if (request.filter != nullptr && !request.filter->empty()) {
    r.next = ReadFilteredLocked(request, c, r);
    r.pending = total_ - r.next;
    served_ += r.count;
    if (!client.empty() && readers_.Seen(client, r.next, now))
      ReleaseLocked(now, freed);
    return r;
  }

  uint64_t n = total_ - c;
  if (limit > 0 && n > static_cast<uint64_t>(limit))
    n = static_cast<uint64_t>(limit);
  if (n > 0 && request.facts) {
    r.facts.reserve(n);
    for (uint64_t k = c - base; k < c - base + n; ++k)
      r.facts.push_back(FactsLocked(k));
  }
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
    if (r.records.size_ >= kLendFromBytes && LendableSegments(segment_bytes_)) {
      r.records.lendable_ = true;
      lent_end_ = std::max(lent_end_, to);
    }
  }
  r.count = n;
  r.next = c + n;
  r.pending = total_ - r.next;
  served_ += n;

  // Past the pace for new names, a read is served as the anonymous read it
  // was.
  if (!client.empty() && readers_.Seen(client, r.next, now))
    ReleaseLocked(now, freed);
  return r;
}

RecordFacts Store::FactsLocked(uint64_t k) const {
  const RecordAttributes& a =
      attributes_[SlotOfLocked(static_cast<int64_t>(k))];
  RecordFacts f;
  f.size = static_cast<uint32_t>(StartLocked(k + 1) - StartLocked(k) - 1);
  f.ua_class = a.ua_class();
  f.vhost = vhosts_.NameOf(a.vhost());
  return f;
}

std::string_view Store::BytesLocked(uint64_t from, uint64_t to,
                                    std::string& scratch) const {
  const uint64_t at = from - segments_start_;
  const size_t index = static_cast<size_t>(at / segment_bytes_);
  const size_t offset = static_cast<size_t>(at % segment_bytes_);
  const size_t n = static_cast<size_t>(to - from);
  if (offset + n <= segment_bytes_)
    return std::string_view(segments_[index].get() + offset, n);
  scratch.assign(segments_[index].get() + offset, segment_bytes_ - offset);
  scratch.append(segments_[index + 1].get(), n - (segment_bytes_ - offset));
  return scratch;
}

void Store::HoldRangeLocked(uint64_t from, uint64_t to, RecordRun& run) const {
  const size_t first =
      static_cast<size_t>((from - segments_start_) / segment_bytes_);
  const size_t last =
      static_cast<size_t>((to - 1 - segments_start_) / segment_bytes_);
  run.segments_.assign(segments_.begin() + static_cast<int64_t>(first),
                       segments_.begin() + static_cast<int64_t>(last) + 1);
  run.segment_bytes_ = segment_bytes_;
  run.offset_ = static_cast<size_t>((from - segments_start_) % segment_bytes_);
  run.size_ = static_cast<size_t>(to - from);
}

uint64_t Store::ReadFilteredLocked(const ReadRequest& request, uint64_t c,
                                   ReadResult& r) {
  const BoundFilter filter(*request.filter, methods_, hosts_, vhosts_);
  const uint64_t base = total_ - static_cast<uint64_t>(size_);
  // Runs of consecutive records that pass, as log positions [from, to),
  // each record with its comma.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  thread_local std::string record_scratch;
  thread_local std::string path_scratch;
  const auto want = static_cast<uint64_t>(request.limit);
  uint64_t k = c - base;
  const auto size = static_cast<uint64_t>(size_);
  for (; k < size && (request.limit <= 0 || r.count < want); ++k) {
    const RecordAttributes& a =
        attributes_[SlotOfLocked(static_cast<int64_t>(k))];
    if (!filter.MatchesAttributes(a)) continue;
    const uint64_t from = StartLocked(k);
    const uint64_t to = StartLocked(k + 1);
    if (filter.needs_path()) {
      const std::string_view record = BytesLocked(from, to - 1, record_scratch);
      if (!filter.MatchesPath(RecordPath(record, path_scratch))) continue;
    }
    if (!spans.empty() && spans.back().second == from) {
      spans.back().second = to;
    } else {
      spans.emplace_back(from, to);
    }
    ++r.count;
    if (request.facts) r.facts.push_back(FactsLocked(k));
  }
  if (spans.empty()) return base + k;
  spans.back().second -= 1;  // no comma after the last record
  RecordRun& run = r.records;
  HoldRangeLocked(spans.front().first, spans.back().second, run);
  run.size_ = 0;
  const uint64_t held_from =
      segments_start_ +
      (spans.front().first - segments_start_) / segment_bytes_ * segment_bytes_;
  for (const auto& [from, to] : spans) {
    uint64_t p = from;
    while (p < to) {
      const uint64_t at = p - held_from;
      const size_t index = static_cast<size_t>(at / segment_bytes_);
      const size_t offset = static_cast<size_t>(at % segment_bytes_);
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(to - p, segment_bytes_ - offset));
      run.pieces_.emplace_back(run.segments_[index].get() + offset, n);
      run.size_ += n;
      p += n;
    }
  }
  return base + k;
}

void Store::ReleaseLocked(Clock::time_point now, std::vector<Segment>& freed) {
  if (readers_.empty()) return;
  const std::optional<uint64_t> least = readers_.ExpireIdle(now);
  if (!least) return;
  const uint64_t m = std::min(total_, *least);
  if (m < FirstSeqLocked()) return;
  const uint64_t base = total_ - static_cast<uint64_t>(size_);
  const int32_t count = static_cast<int32_t>(
      std::min<uint64_t>(m - base, static_cast<uint64_t>(size_)));
  if (count == 0) return;
  DropFrontLocked(count, freed);
  released_ += static_cast<uint64_t>(count);
}

}  // namespace stormtap
