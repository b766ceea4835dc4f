#include "store/store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/mutex_lock.h"
#include "record_run.h"
#include "store/record.h"

namespace stormtap {

// Reads the store's private state for the checks below.
struct StoreProbe {
  static int32_t head(const Store& s) {
    MutexLock lock(&s.mu_);
    return s.head_;
  }
  static bool has(const Store& s, const std::string& id) {
    MutexLock lock(&s.mu_);
    return s.readers_.CursorOf(id).has_value();
  }
  static uint64_t cursor(const Store& s, const std::string& id) {
    MutexLock lock(&s.mu_);
    return s.readers_.CursorOf(id).value();
  }
  static size_t segments(const Store& s) {
    MutexLock lock(&s.mu_);
    return s.segments_.size();
  }
  static size_t segment_bytes(const Store& s) { return s.segment_bytes_; }
  static uint64_t name_bytes(const Store& s) {
    MutexLock lock(&s.mu_);
    return s.methods_.MemoryBytes() + s.hosts_.MemoryBytes() +
           s.vhosts_.MemoryBytes();
  }
  static bool has_spare(const Store& s) {
    MutexLock lock(&s.mu_);
    return s.spare_ != nullptr;
  }
  // The segment the oldest buffered record starts in.
  static std::weak_ptr<char[]> first_segment(const Store& s) {
    MutexLock lock(&s.mu_);
    return s.segments_.empty() ? std::weak_ptr<char[]>()
                               : std::weak_ptr<char[]>(s.segments_.front());
  }

  // Checks the layout: the ring's starts go up record after record, every
  // record is a JSON object followed by its comma, the segments cover the
  // log from within one segment before the oldest record to the end and no
  // further, and the buffered records are returned oldest first.
  static std::vector<std::string> Records(const Store& s) {
    MutexLock lock(&s.mu_);
    const uint64_t seg = s.segment_bytes_;
    const uint64_t first = s.StartLocked(0);
    EXPECT_EQ(s.segments_start_ % seg, 0u);
    EXPECT_LE(s.segments_start_, first);
    EXPECT_LT(first - s.segments_start_, seg);
    EXPECT_EQ(s.segments_.size(), (s.end_ - s.segments_start_ + seg - 1) / seg)
        << "segments held beyond what the buffered records lie in";
    std::vector<std::string> out;
    for (uint64_t k = 0; k < static_cast<uint64_t>(s.size_); ++k) {
      const uint64_t from = s.StartLocked(k);
      const uint64_t to = s.StartLocked(k + 1);
      EXPECT_LT(from + 2, to);
      std::string record;
      for (uint64_t p = from; p < to; ++p) {
        const uint64_t at = p - s.segments_start_;
        record += s.segments_[static_cast<size_t>(at / seg)]
                             [static_cast<size_t>(at % seg)];
      }
      EXPECT_EQ(record.front(), '{');
      EXPECT_EQ(record.substr(record.size() - 2), "},");
      record.pop_back();
      out.push_back(std::move(record));
    }
    return out;
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = Store::Clock;

const std::string kUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

// The n-th connection: Bytes carries n.
Conn Mk(uint64_t n) {
  Conn c;
  c.ip = "2001:db8::" + std::to_string(n);
  c.time = Timestamp{1749888902 + static_cast<int64_t>(n), 0, 7200};
  c.method = "GET";
  c.path = "/articles/" + std::to_string(n) + "/comments?page=2&sort=newest";
  c.status = 200;
  c.bytes = static_cast<int64_t>(n);
  c.ua = kUA;
  return c;
}

std::string Json(const Conn& c) {
  std::string out;
  AppendConn(out, c);
  return out;
}

void AddN(Store& s, uint64_t from, uint64_t to) {
  for (uint64_t n = from; n <= to; ++n) s.Add(Mk(n));
}

// Every invariant of the store: the counters add up, the layout holds, the
// buffered run is the newest records in order, each exactly as encoded, and
// the store reports what it holds.
void ExpectSound(const Store& cs) {
  Store& s = const_cast<Store&>(cs);
  StoreStats st = s.Stats();
  SCOPED_TRACE("total=" + std::to_string(st.total) +
               " buffered=" + std::to_string(st.buffered));
  EXPECT_EQ(st.total, static_cast<uint64_t>(st.buffered) + st.dropped_total +
                          st.released);
  EXPECT_EQ(st.first_seq, st.total - static_cast<uint64_t>(st.buffered) + 1);
  EXPECT_EQ(st.last_seq, st.total);
  ASSERT_GE(st.capacity, 1);
  const int32_t head = StoreProbe::head(s);
  ASSERT_TRUE(head >= 0 && head < st.capacity);
  const std::vector<std::string> records = StoreProbe::Records(s);
  ASSERT_EQ(records.size(), static_cast<size_t>(st.buffered));
  for (size_t k = 0; k < records.size(); ++k) {
    const int64_t n = BytesOf(records[k]);
    EXPECT_EQ(static_cast<uint64_t>(n), st.first_seq + k) << "record " << k;
    EXPECT_EQ(records[k], Json(Mk(static_cast<uint64_t>(n))));
  }
  const uint64_t held =
      StoreProbe::segments(s) + (StoreProbe::has_spare(s) ? 1 : 0);
  EXPECT_EQ(s.MemoryBytes(),
            held * StoreProbe::segment_bytes(s) +
                static_cast<uint64_t>(st.capacity) *
                    (sizeof(uint64_t) + sizeof(RecordAttributes)) +
                StoreProbe::name_bytes(s));
}

std::vector<uint64_t> Seqs(const ReadResult& r) {
  std::vector<uint64_t> out;
  for (const std::string& rec : SplitRecords(r.records))
    out.push_back(static_cast<uint64_t>(BytesOf(rec)));
  EXPECT_EQ(out.size(), r.count);
  return out;
}

std::vector<uint64_t> Range(uint64_t a, uint64_t b) {
  std::vector<uint64_t> out;
  for (uint64_t n = a; n <= b; ++n) out.push_back(n);
  return out;
}

TEST(Store, NewStoreStartsEmpty) {
  struct Case {
    int32_t capacity;
    int32_t want_capacity;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}, {-7, 1}, {INT32_MIN, 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.capacity);
    auto s = NewStore(tc.capacity, 30s, 10).value();
    ASSERT_NE(s, nullptr);
    StoreStats st = s->Stats();
    EXPECT_EQ(st.buffered, 0);
    EXPECT_EQ(st.capacity, tc.want_capacity);
    EXPECT_EQ(st.first_seq, 1u);  // LastSeq + 1 while empty
    EXPECT_EQ(st.last_seq, 0u);
    EXPECT_EQ(st.total, 0u);
    EXPECT_EQ(st.served, 0u);
    EXPECT_EQ(st.released, 0u);
    EXPECT_EQ(st.dropped_total, 0u);
    EXPECT_EQ(st.clients, 0);
    ExpectSound(*s);
  }
}

TEST(Store, NewStoreRefusesWhatCannotBeAllocated) {
  // The bound counts the ring slots and the shortest record with its comma.
  EXPECT_EQ(
      Json(Conn{}).size() + 1 + sizeof(uint64_t) + sizeof(RecordAttributes),
      Store::kLeastBytesPerRecord);
  // A full buffer of INT32_MAX records is more than this machine has:
  // refused with an error before anything is touched, not a throw or an OOM
  // kill.
  const uint64_t ram = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                       static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (ram / Store::kLeastBytesPerRecord >= static_cast<uint64_t>(INT32_MAX))
    GTEST_SKIP() << "RAM too large";
  EXPECT_EQ(NewStore(INT32_MAX, 30s, 10).status().code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(
      NewStore(static_cast<int32_t>(ram / Store::kLeastBytesPerRecord) + 1, 30s,
               10)
          .status()
          .code(),
      absl::StatusCode::kResourceExhausted);
}

TEST(Store, AddKeepsTheNewestAndCountsTheOverwritten) {
  struct Case {
    int32_t capacity;
    uint64_t adds;
    int32_t buffered;
    uint64_t dropped;
  } cases[] = {
      {3, 0, 0, 0},  {3, 2, 2, 0}, {3, 3, 3, 0}, {3, 4, 3, 1},
      {3, 10, 3, 7}, {1, 1, 1, 0}, {1, 5, 1, 4}, {0, 5, 1, 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("capacity " + std::to_string(tc.capacity) + ", adds " +
                 std::to_string(tc.adds));
    auto s = NewStore(tc.capacity, 30s, 10).value();
    for (uint64_t n = 1; n <= tc.adds; ++n) {
      s->Add(Mk(n));
      ExpectSound(*s);
    }
    StoreStats st = s->Stats();
    EXPECT_EQ(st.buffered, tc.buffered);
    EXPECT_EQ(st.total, tc.adds);
    EXPECT_EQ(st.last_seq, tc.adds);
    EXPECT_EQ(st.first_seq, tc.adds - static_cast<uint64_t>(tc.buffered) + 1);
    EXPECT_EQ(st.dropped_total, tc.dropped);
  }
}

TEST(Store, FourAddsIntoThreeLeaveTheSecondAtTheHead) {
  auto s = NewStore(3, 30s, 10).value();
  AddN(*s, 1, 4);
  EXPECT_EQ(StoreProbe::head(*s), 1);
  // The whole record is kept, as it was encoded.
  EXPECT_EQ(StoreProbe::Records(*s),
            (std::vector<std::string>{Json(Mk(2)), Json(Mk(3)), Json(Mk(4))}));
}

TEST(Store, DropOldestDiscardsTheOlderPart) {
  struct Case {
    const char* name;
    int32_t capacity;
    uint64_t adds;
    double fraction;
    int32_t want;
  } cases[] = {
      {"half of 5", 10, 5, 0.5, 2},
      {"half of 1 rounds up to 1", 10, 1, 0.5, 1},
      {"empty", 10, 0, 0.5, 0},
      {"half of a wrapped full buffer", 4, 6, 0.5, 2},
      {"all of a wrapped buffer", 4, 7, 1.0, 4},
      {"above 1 takes no more than buffered", 4, 3, 2.5, 3},
      {"zero still takes one", 10, 5, 0.0, 1},
      {"negative still takes one", 10, 5, -3.0, 1},
      {"capacity 1", 1, 3, 0.5, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = NewStore(tc.capacity, 30s, 10).value();
    AddN(*s, 1, tc.adds);
    StoreStats before = s->Stats();
    EXPECT_EQ(s->DropOldest(tc.fraction), tc.want);
    StoreStats after = s->Stats();
    EXPECT_EQ(after.buffered, before.buffered - tc.want);
    EXPECT_EQ(after.dropped_total,
              before.dropped_total + static_cast<uint64_t>(tc.want));
    EXPECT_EQ(after.total, before.total);
    EXPECT_EQ(after.first_seq,
              before.first_seq + static_cast<uint64_t>(tc.want));
    ExpectSound(*s);
    // Adding after a drop goes on right after the newest.
    s->Add(Mk(tc.adds + 1));
    ExpectSound(*s);
  }
}

TEST(Store, SegmentsAreFreedWholeOnceNoRecordLiesInThem) {
  // Overwriting, dropping and releasing all give back the segments the
  // remaining records no longer lie in; ExpectSound checks that none beyond
  // those is held.
  const uint64_t per_segment = Store::kSegmentBytes / (Json(Mk(1)).size() + 1);
  const int32_t capacity = static_cast<int32_t>(per_segment * 3);
  auto s = NewStore(capacity, 30s, 10).value();
  AddN(*s, 1, static_cast<uint64_t>(capacity));
  EXPECT_EQ(StoreProbe::segments(*s), 4u);  // three and a bit
  ExpectSound(*s);
  AddN(*s, static_cast<uint64_t>(capacity) + 1,
       static_cast<uint64_t>(capacity) * 4);  // wraps three times
  EXPECT_LE(StoreProbe::segments(*s), 4u);
  ExpectSound(*s);
  EXPECT_EQ(s->DropOldest(0.5), capacity / 2);
  EXPECT_LE(StoreProbe::segments(*s), 3u);
  ExpectSound(*s);
  // Reads the rest, which is released, in runs short enough to be copied
  // rather than lent (a lent segment is never recycled).
  uint64_t read = 0;
  for (ReadResult r = s->Read("A", 0, 8); r.count > 0;
       r = s->Read("A", -1, 8)) {
    EXPECT_FALSE(r.records.lendable());
    read += r.count;
  }
  EXPECT_EQ(read, static_cast<uint64_t>(capacity - capacity / 2));
  EXPECT_EQ(s->Stats().buffered, 0);
  EXPECT_LE(StoreProbe::segments(*s), 1u);  // the one the next record goes in
  ExpectSound(*s);
  // The freed segments went back, but one was kept for the next to fill.
  EXPECT_TRUE(StoreProbe::has_spare(*s));
  AddN(*s, static_cast<uint64_t>(capacity) * 4 + 1,
       static_cast<uint64_t>(capacity) * 4 + 3);
  ExpectSound(*s);
}

TEST(Store, LargeStoresFillWholeMappedSegments) {
  // From kLargeCapacity records up the store takes its segments in mappings
  // of their own, each starting at a multiple of its size; filling, wrapping
  // (which reuses a given-back segment) and dropping behave as with small
  // ones.
  auto s = NewStore(Store::kLargeCapacity, 30s, 10).value();
  ASSERT_EQ(StoreProbe::segment_bytes(*s), Store::kLargeSegmentBytes);
  AddN(*s, 1, static_cast<uint64_t>(Store::kLargeCapacity) + 1000);
  ExpectSound(*s);
  const std::shared_ptr<char[]> first = StoreProbe::first_segment(*s).lock();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(
      reinterpret_cast<uintptr_t>(first.get()) % Store::kLargeSegmentBytes, 0u);
  EXPECT_EQ(s->DropOldest(0.5), Store::kLargeCapacity / 2);
  ExpectSound(*s);
}

TEST(Store, RecordsStraddleSegmentEnds) {
  // Segments far shorter than a record, and ones a little longer, so that
  // records start and end at every offset, straddle one end or several.
  for (size_t segment_bytes : {1, 7, 64, 250, 333, 4096}) {
    SCOPED_TRACE(segment_bytes);
    auto s = NewStoreForTest(20, 30s, 10, segment_bytes).value();
    std::vector<std::string> want;
    for (uint64_t n = 1; n <= 50; ++n) {
      Conn c = Mk(n);
      c.path.resize(n * 7 % 250, 'p');  // lengths that move the ends about
      s->Add(c);
      want.push_back(Json(c));
    }
    for (int64_t since : {30, 35, 49}) {
      for (int32_t limit : {0, 1, 3}) {
        ReadResult r = s->Read("", since, limit);
        const size_t from = static_cast<size_t>(since);
        const size_t count =
            limit == 0
                ? 50 - from
                : std::min<size_t>(50 - from, static_cast<size_t>(limit));
        std::string joined;
        for (size_t k = from; k < from + count; ++k) {
          if (k > from) joined += ',';
          joined += want[k];
        }
        EXPECT_EQ(r.records.ToString(), joined) << since << " " << limit;
        size_t pieces = 0, bytes = 0;
        r.records.ForEachPiece([&](std::string_view piece) {
          EXPECT_FALSE(piece.empty());
          EXPECT_LE(piece.size(), segment_bytes);
          ++pieces;
          bytes += piece.size();
        });
        EXPECT_EQ(bytes, joined.size());
        EXPECT_GE(pieces, (joined.size() + segment_bytes - 1) / segment_bytes);
      }
    }
    // Dropping frees exactly the segments before the oldest record.
    s->DropOldest(0.5);
    const std::vector<std::string> left = StoreProbe::Records(*s);
    EXPECT_EQ(left, std::vector<std::string>(want.begin() + 40, want.end()));
  }
}

TEST(Store, RecordsWhoseJsonIsLongerThanTheirText) {
  // Escapes make the record longer than the line's texts: every byte of the
  // encoded form is kept, whatever the segment size.
  Conn c = Mk(7);
  c.ip = std::string(64, '<');                               // \u003c each
  c.path = std::string(128, '"') + "\n\t\\&>";               // \" and the rest
  c.ua = "\xe2\x80\xa8\x01\xff" + std::string(150, '\x1f');  // \u2028 ...
  const std::string json = Json(c);
  ASSERT_GT(json.size(), 5 * (c.ip.size() + c.path.size() + c.ua.size()) / 2);
  for (size_t segment_bytes : {size_t{13}, size_t{256}, Store::kSegmentBytes}) {
    auto s = NewStoreForTest(4, 30s, 10, segment_bytes).value();
    s->Add(Mk(6));
    s->Add(c);
    s->Add(Mk(8));
    const std::vector<std::string> got =
        SplitRecords(s->Read("", 0, 0).records);
    EXPECT_EQ(got, (std::vector<std::string>{Json(Mk(6)), json, Json(Mk(8))}));
  }
}

// Cursor reads by an anonymous reader: which records, next, dropped,
// pending and reset.
TEST(Store, ReadFromCursor) {
  struct Case {
    const char* name;
    int32_t capacity;
    uint64_t adds;
    int64_t since;
    int32_t limit;
    std::vector<uint64_t> want;
    uint64_t next, dropped, pending;
    bool reset;
  } cases[] = {
      {"empty store, no cursor", 10, 0, -1, 0, {}, 0, 0, 0, false},
      {"empty store, cursor 0", 10, 0, 0, 0, {}, 0, 0, 0, false},
      {"no cursor starts live", 10, 5, -1, 0, {}, 5, 0, 0, false},
      {"any negative is no cursor", 10, 5, INT64_MIN, 0, {}, 5, 0, 0, false},
      {"cursor 0 gets the backlog", 10, 5, 0, 0, Range(1, 5), 5, 0, 0, false},
      {"cursor 3", 10, 5, 3, 0, {4, 5}, 5, 0, 0, false},
      {"cursor at the newest", 10, 5, 5, 0, {}, 5, 0, 0, false},
      {"cursor beyond the newest", 10, 5, 7, 0, {}, 5, 0, 0, true},
      {"cursor far beyond", 10, 5, INT64_MAX, 0, {}, 5, 0, 0, true},
      {"fallen behind", 10, 25, 0, 0, Range(16, 25), 25, 15, 0, false},
      {"just before the buffer", 10, 25, 15, 0, Range(16, 25), 25, 0, 0, false},
      {"one behind", 10, 25, 14, 0, Range(16, 25), 25, 1, 0, false},
      {"limit cuts short", 10, 5, 0, 3, {1, 2, 3}, 3, 0, 2, false},
      {"limit 0 is no limit", 10, 5, 0, 0, Range(1, 5), 5, 0, 0, false},
      {"negative limit is no limit", 10, 5, 0, -1, Range(1, 5), 5, 0, 0, false},
      {"limit larger than the rest", 10, 5, 2, 9, {3, 4, 5}, 5, 0, 0, false},
      {"limit after falling behind",
       10,
       25,
       3,
       4,
       {16, 17, 18, 19},
       19,
       12,
       6,
       false},
      {"capacity 1", 1, 3, 0, 0, {3}, 3, 2, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = NewStore(tc.capacity, 30s, 10).value();
    AddN(*s, 1, tc.adds);
    ReadResult r = s->Read("", tc.since, tc.limit);
    EXPECT_EQ(Seqs(r), tc.want);
    EXPECT_EQ(r.next, tc.next);
    EXPECT_EQ(r.dropped, tc.dropped);
    EXPECT_EQ(r.pending, tc.pending);
    EXPECT_EQ(r.reset, tc.reset);
    StoreStats st = s->Stats();
    EXPECT_EQ(st.served, tc.want.size());
    // An anonymous read changes nothing else.
    EXPECT_EQ(st.clients, 0);
    EXPECT_EQ(st.released, 0u);
    EXPECT_EQ(st.buffered, std::min<int32_t>(static_cast<int32_t>(tc.adds),
                                             s->Stats().capacity));
    ExpectSound(*s);
  }
}

TEST(Store, AnAnswerInFlightKeepsItsSegments) {
  // A read holds the segments under its records: dropping, releasing and
  // overwriting them in the store neither changes its bytes nor frees them
  // before the read is let go; then they are freed.
  auto s = NewStoreForTest(10, 30s, 10, 512).value();
  AddN(*s, 1, 10);
  ReadResult r = s->Read("", 0, 0);
  const std::string before = r.records.ToString();
  const std::weak_ptr<char[]> first = StoreProbe::first_segment(*s);
  const uint64_t held_before = s->MemoryBytes();
  EXPECT_EQ(s->DropOldest(1.0), 10);
  // What only the read holds is no longer counted as the store's.
  EXPECT_LT(s->MemoryBytes(), held_before);
  AddN(*s, 11, 40);  // writes the log well past the read's segments
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(r.records.ToString(), before);
  EXPECT_EQ(Seqs(r), Range(1, 10));
  // The read's segments were not recycled while it held them.
  r = ReadResult{};
  EXPECT_TRUE(first.expired());
  ExpectSound(*s);
}

TEST(Store, LentSegmentsAreNeverWrittenAgain) {
  // A long enough run of whole-page segments may be sent by lending its pages
  // to the kernel, which can still read them after the run is let go: once
  // freed, such segments are unmapped, never recycled. A short run, or
  // segments that are not whole pages, are copied, and recycling goes on.
  struct Case {
    const char* name;
    size_t segment_bytes;
    int32_t limit;
    bool lendable;
  };
  const Case cases[] = {
      {"long run of whole pages", 4096, 0, true},
      {"short run", 4096, 2, false},
      {"segments of part of a page", 333, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = NewStoreForTest(100, 30s, 10, tc.segment_bytes).value();
    AddN(*s, 1, 100);
    const std::weak_ptr<char[]> first = StoreProbe::first_segment(*s);
    ReadResult r = s->Read("", 0, tc.limit);
    EXPECT_EQ(r.records.lendable(), tc.lendable);
    EXPECT_EQ(r.records.size() >= Store::kLendFromBytes,
              tc.limit == 0);  // the cases mean what they say
    r = ReadResult{};
    EXPECT_EQ(s->DropOldest(1.0), 100);
    EXPECT_EQ(StoreProbe::has_spare(*s), !tc.lendable);
    EXPECT_EQ(first.expired(), tc.lendable);
    AddN(*s, 101, 300);  // fills segments, recycled or new, past the old end
    ExpectSound(*s);
  }
}

TEST(Store, NamedReaderReleasesWhatItRead) {
  const auto t0 = Clock::now();
  auto s = NewStore(10, 30s, 10).value();
  AddN(*s, 1, 5);

  ReadResult r = s->ReadAt("A", -1, 0, t0);  // starts live, at 5
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.next, 5u);
  EXPECT_EQ(StoreProbe::cursor(*s, "A"), 5u);
  StoreStats st = s->Stats();
  EXPECT_EQ(st.released, 5u);
  EXPECT_EQ(st.buffered, 0);
  EXPECT_EQ(st.clients, 1);
  ExpectSound(*s);

  r = s->ReadAt("", 0, 0, t0);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.dropped, 5u);
  EXPECT_EQ(r.next, 5u);

  AddN(*s, 6, 8);
  r = s->ReadAt("A", -1, 0, t0 + 1s);  // resumes from its cursor
  EXPECT_EQ(Seqs(r), Range(6, 8));
  EXPECT_EQ(r.next, 8u);
  st = s->Stats();
  EXPECT_EQ(st.released, 8u);
  EXPECT_EQ(st.buffered, 0);
  EXPECT_EQ(st.served, 3u);
  ExpectSound(*s);
}

TEST(Store, SlowestClientHoldsTheBufferUntilItExpires) {
  const auto t0 = Clock::now();
  auto s = NewStore(10, 30s, 10).value();
  AddN(*s, 1, 3);
  s->ReadAt("A", 0, 0, t0);  // A at 3, 1..3 released
  EXPECT_EQ(s->Stats().released, 3u);
  AddN(*s, 4, 8);

  ReadResult r = s->ReadAt("B", -1, 0, t0 + 10s);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(StoreProbe::cursor(*s, "B"), 8u);
  EXPECT_EQ(s->Stats().released, 3u);  // A still needs 4..8
  EXPECT_EQ(s->Stats().buffered, 5);

  s->MaintainAt(t0 + 30s);  // A idle exactly the TTL: stays
  EXPECT_TRUE(StoreProbe::has(*s, "A"));
  EXPECT_EQ(s->Stats().buffered, 5);

  s->MaintainAt(t0 + 30s + 1ns);  // now A is gone and B has read 4..8
  EXPECT_FALSE(StoreProbe::has(*s, "A"));
  StoreStats st = s->Stats();
  EXPECT_EQ(st.released, 8u);
  EXPECT_EQ(st.buffered, 0);
  EXPECT_EQ(st.clients, 1);
  ExpectSound(*s);

  // Everyone expired: the registry empties and nothing more is released.
  AddN(*s, 9, 10);
  s->MaintainAt(t0 + 1h);
  st = s->Stats();
  EXPECT_EQ(st.clients, 0);
  EXPECT_EQ(st.buffered, 2);
  EXPECT_EQ(st.released, 8u);
  ExpectSound(*s);

  // A forgotten client coming back without a cursor starts live; with one it
  // learns what it missed.
  r = s->ReadAt("A", -1, 0, t0 + 2h);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.dropped, 0u);
  AddN(*s, 11, 11);
  r = s->ReadAt("B", 2, 0, t0 + 2h);
  EXPECT_EQ(r.dropped, 8u);
  EXPECT_EQ(Seqs(r), (std::vector<uint64_t>{11}));
}

TEST(Store, RegistryEvictsTheLeastRecentlySeen) {
  const auto t0 = Clock::now();
  auto s = NewStore(10, 30s, 2).value();
  s->ReadAt("A", -1, 0, t0);
  s->ReadAt("B", -1, 0, t0 + 1s);
  s->ReadAt("A", -1, 0,
            t0 + 2s);  // already remembered: evicts nobody, refreshes A
  EXPECT_TRUE(StoreProbe::has(*s, "A"));
  EXPECT_TRUE(StoreProbe::has(*s, "B"));
  s->ReadAt("C", -1, 0, t0 + 3s);  // B is now the least recently seen
  EXPECT_TRUE(StoreProbe::has(*s, "A"));
  EXPECT_FALSE(StoreProbe::has(*s, "B"));
  EXPECT_TRUE(StoreProbe::has(*s, "C"));
  EXPECT_EQ(s->Stats().clients, 2);

  // maxClients 1, also what 0 and below become.
  for (int32_t max_clients : {1, 0, -4}) {
    SCOPED_TRACE(max_clients);
    auto one = NewStore(10, 30s, max_clients).value();
    one->ReadAt("A", -1, 0, t0);
    one->ReadAt("A", -1, 0, t0 + 1s);
    EXPECT_TRUE(StoreProbe::has(*one, "A"));
    one->ReadAt("B", -1, 0, t0 + 2s);
    EXPECT_FALSE(StoreProbe::has(*one, "A"));
    EXPECT_TRUE(StoreProbe::has(*one, "B"));
    EXPECT_EQ(one->Stats().clients, 1);
  }
}

TEST(Store, AFloodOfNewNamesCannotPushOutAReader) {
  // legit has read 10 of 1,000; then 3,000 reads under new names within
  // 1.3 s. Only the pace's worth of names is remembered, so legit keeps its
  // place and every record it has not read.
  const auto t0 = Clock::now();
  auto s = NewStore(1000, 30s, 1000).value();
  AddN(*s, 1, 1000);
  EXPECT_EQ(s->ReadAt("legit", 0, 10, t0).next, 10u);
  constexpr int kFlood = 3000;
  int remembered_flood = 0;
  for (int i = 0; i < kFlood; ++i) {
    const auto now = t0 + 1300ms * i / kFlood;
    const std::string name = "evil" + std::to_string(i);
    ReadResult r = s->ReadAt(name, -1, 1, now);
    // Refused or not, the read is served: live, nothing to give.
    EXPECT_EQ(r.next, 1000u);
    EXPECT_EQ(r.count, 0u);
    if (StoreProbe::has(*s, name)) ++remembered_flood;
  }
  // The burst and then one a pace interval.
  EXPECT_GE(remembered_flood, Store::kNewNamesBurst);
  EXPECT_LE(remembered_flood,
            Store::kNewNamesBurst + Store::kNewNamesPerSecond * 13 / 10 + 1);
  EXPECT_TRUE(StoreProbe::has(*s, "legit"));
  EXPECT_EQ(s->Stats().released, 10u);
  ReadResult r = s->ReadAt("legit", -1, 0, t0 + 1400ms);
  EXPECT_EQ(r.dropped, 0u);
  EXPECT_EQ(Seqs(r), Range(11, 1000));

  // A name past the pace is read as anonymous: its cursor is honoured, it
  // releases nothing and is not remembered.
  const auto t1 = t0 + 1400ms;
  for (int i = 0; i < Store::kNewNamesBurst; ++i)
    s->ReadAt("later" + std::to_string(i), -1, 0, t1);
  AddN(*s, 1001, 1005);
  r = s->ReadAt("refused", 1002, 0, t1);
  EXPECT_EQ(Seqs(r), Range(1003, 1005));
  EXPECT_FALSE(StoreProbe::has(*s, "refused"));
  // Names already remembered are never refused.
  r = s->ReadAt("legit", -1, 0, t1);
  EXPECT_EQ(Seqs(r), Range(1001, 1005));
  // The pace gives names back as time passes: after a second, a full burst.
  for (int i = 0; i < Store::kNewNamesBurst; ++i) {
    const std::string name = "next" + std::to_string(i);
    s->ReadAt(name, -1, 0, t1 + 1s);
    EXPECT_TRUE(StoreProbe::has(*s, name)) << name;
  }
  ExpectSound(*s);
}

TEST(Store, ZeroAndNegativeTTL) {
  const auto t0 = Clock::now();
  auto zero = NewStore(10, 0s, 10).value();
  zero->ReadAt("A", -1, 0, t0);
  zero->ReadAt("B", -1, 0,
               t0 + 1ms);  // A idle 1 ms > 0: forgotten; B idle 0 stays
  EXPECT_FALSE(StoreProbe::has(*zero, "A"));
  EXPECT_TRUE(StoreProbe::has(*zero, "B"));
  zero->MaintainAt(t0 + 1ms);
  EXPECT_TRUE(StoreProbe::has(*zero, "B"));
  zero->MaintainAt(t0 + 2ms);
  EXPECT_EQ(zero->Stats().clients, 0);

  auto neg = NewStore(10, -1s, 10).value();
  AddN(*neg, 1, 4);
  ReadResult r = neg->ReadAt("A", 0, 0, t0);
  EXPECT_EQ(Seqs(r), Range(1, 4));
  StoreStats st = neg->Stats();
  EXPECT_EQ(st.clients, 0);
  EXPECT_EQ(st.released, 0u);
  EXPECT_EQ(st.buffered, 4);
  ExpectSound(*neg);
}

TEST(Store, NamedReadWithCursorMovesItEitherWay) {
  const auto t0 = Clock::now();
  auto s = NewStore(10, 30s, 10).value();
  AddN(*s, 1, 6);
  s->ReadAt("B", 0, 1, t0);  // B at 1; 1 released
  EXPECT_EQ(StoreProbe::cursor(*s, "B"), 1u);
  ReadResult r = s->ReadAt("A", 0, 0, t0);  // 1 is gone already
  EXPECT_EQ(r.dropped, 1u);
  EXPECT_EQ(Seqs(r), Range(2, 6));
  EXPECT_EQ(StoreProbe::cursor(*s, "A"), 6u);
  r = s->ReadAt("A", 3, 1, t0);  // back to 4
  EXPECT_EQ(Seqs(r), (std::vector<uint64_t>{4}));
  EXPECT_EQ(r.pending, 2u);
  EXPECT_EQ(StoreProbe::cursor(*s, "A"), 4u);
  EXPECT_EQ(s->Stats().released, 1u);
  r = s->ReadAt("B", -1, 0,
                t0);  // B resumes from 1, then A at 4 is the slowest
  EXPECT_EQ(Seqs(r), Range(2, 6));
  StoreStats st = s->Stats();
  EXPECT_EQ(st.released, 4u);
  EXPECT_EQ(st.first_seq, 5u);
  EXPECT_EQ(st.served, 1u + 5u + 1u + 5u);
  ExpectSound(*s);
  // A cursor beyond the newest resets and lands on the newest.
  r = s->ReadAt("B", 99, 0, t0);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(r.next, 6u);
  EXPECT_EQ(StoreProbe::cursor(*s, "B"), 6u);
}

TEST(Store, AReaderBehindTheBufferKeepsWhatIsStillBuffered) {
  // A has fallen behind the buffer: its cursor is older than the oldest
  // record. Another reader's read must release nothing, so that A still gets
  // every record that is buffered.
  const auto t0 = Clock::now();
  auto s = NewStore(10, 30s, 10).value();
  s->ReadAt("A", -1, 0, t0);  // A at 0
  AddN(*s, 1, 15);            // 1..5 overwritten
  ReadResult r = s->ReadAt("B", -1, 0, t0 + 1s);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.records.empty());
  StoreStats st = s->Stats();
  EXPECT_EQ(st.buffered, 10);
  EXPECT_EQ(st.released, 0u);
  r = s->ReadAt("A", -1, 0, t0 + 2s);
  EXPECT_EQ(r.dropped, 5u);
  EXPECT_EQ(Seqs(r), Range(6, 15));
  ExpectSound(*s);
}

TEST(Store, DropOldestPastACursorShowsAsDropped) {
  const auto t0 = Clock::now();
  auto s = NewStore(10, 30s, 10).value();
  s->ReadAt("A", -1, 0, t0);  // A at 0
  s->ReadAt("B", -1, 0, t0);
  AddN(*s, 1, 8);
  s->ReadAt("B", -1, 0, t0);  // B at 8; A at 0 holds everything
  EXPECT_EQ(s->Stats().buffered, 8);
  EXPECT_EQ(s->DropOldest(0.5), 4);
  ReadResult r = s->ReadAt("A", -1, 0, t0 + 1s);
  EXPECT_EQ(r.dropped, 4u);
  EXPECT_EQ(Seqs(r), Range(5, 8));
  StoreStats st = s->Stats();
  EXPECT_EQ(st.buffered, 0);
  EXPECT_EQ(st.dropped_total, 4u);
  EXPECT_EQ(st.released, 4u);
  ExpectSound(*s);
}

}  // namespace
}  // namespace stormtap
