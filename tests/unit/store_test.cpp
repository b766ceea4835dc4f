#include "store/store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace stormtap {

// Reads the store's private state for the checks below.
struct StoreProbe {
  // The slots themselves (a copy would hide a heap block an empty slot
  // kept): only while no other thread uses the store.
  static const std::vector<Conn>& slots(const Store& s)
      ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return s.buf_;
  }
  static int32_t head(const Store& s) {
    absl::MutexLock lock(&s.mu_);
    return s.head_;
  }
  static bool has(const Store& s, const std::string& id) {
    absl::MutexLock lock(&s.mu_);
    return s.clients_.count(id) != 0;
  }
  static uint64_t cursor(const Store& s, const std::string& id) {
    absl::MutexLock lock(&s.mu_);
    return s.clients_.at(id).cursor;
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = Store::Clock;

const std::string kUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

// The n-th connection: Bytes carries n, and the texts are long enough to
// live on the heap, so a slot that keeps them shows up.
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

void AddN(Store& s, uint64_t from, uint64_t to) {
  for (uint64_t n = from; n <= to; ++n) s.Add(Mk(n));
}

bool IsEmptyConn(const Conn& c) {
  const size_t inline_cap = std::string().capacity();
  for (const std::string* t : {&c.ip, &c.method, &c.path, &c.ua}) {
    if (!t->empty() || t->capacity() != inline_cap)
      return false;  // heap block still held
  }
  return c.time == Timestamp{} && c.status == 0 && c.bytes == 0;
}

// Every invariant of the store: the counters add up, the buffered run sits
// in order from head, and every other slot is empty with no heap kept.
void ExpectSound(const Store& cs) {
  Store& s = const_cast<Store&>(cs);
  StoreStats st = s.Stats();
  SCOPED_TRACE("total=" + std::to_string(st.total) +
               " buffered=" + std::to_string(st.buffered));
  EXPECT_EQ(st.total, static_cast<uint64_t>(st.buffered) + st.dropped_total +
                          st.released);
  EXPECT_EQ(st.first_seq, st.total - static_cast<uint64_t>(st.buffered) + 1);
  EXPECT_EQ(st.last_seq, st.total);
  const auto& slots = StoreProbe::slots(s);
  ASSERT_EQ(static_cast<int32_t>(slots.size()), st.capacity);
  ASSERT_GE(st.capacity, 1);
  const int32_t head = StoreProbe::head(s);
  ASSERT_TRUE(head >= 0 && head < st.capacity);
  for (int32_t k = 0; k < st.capacity; ++k) {
    const Conn& c = slots[static_cast<size_t>((head + k) % st.capacity)];
    if (k < st.buffered) {
      EXPECT_EQ(static_cast<uint64_t>(c.bytes),
                st.first_seq + static_cast<uint64_t>(k))
          << "slot " << k;
    } else {
      EXPECT_TRUE(IsEmptyConn(c))
          << "vacated slot " << (head + k) % st.capacity << " not empty";
    }
  }
}

std::vector<uint64_t> Seqs(const ReadResult& r) {
  std::vector<uint64_t> out;
  for (const Conn& c : r.conns) out.push_back(static_cast<uint64_t>(c.bytes));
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
  // INT32_MAX slots are hundreds of GB, more than this machine has: refused
  // with an error before anything is touched, not a throw or an OOM kill.
  const uint64_t ram = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                       static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (ram / sizeof(Conn) >= static_cast<uint64_t>(INT32_MAX))
    GTEST_SKIP() << "RAM too large";
  EXPECT_EQ(NewStore(INT32_MAX, 30s, 10).status().code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(NewStore(static_cast<int32_t>(ram / sizeof(Conn)) + 1, 30s, 10)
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

TEST(Store, FourAddsIntoThreeLeaveTheSecondInSlotOne) {
  auto s = NewStore(3, 30s, 10).value();
  AddN(*s, 1, 4);
  EXPECT_EQ(StoreProbe::head(*s), 1);
  EXPECT_EQ(StoreProbe::slots(*s)[1].bytes, 2);
  EXPECT_EQ(StoreProbe::slots(*s)[0].bytes, 4);
  EXPECT_EQ(StoreProbe::slots(*s)[1].ua, kUA);  // the whole record is kept
  EXPECT_EQ(StoreProbe::slots(*s)[1].path, Mk(2).path);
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

TEST(Store, VacatedSlotsGiveTheirTextsBack) {
  // A short text moved over a long one would keep the long one's block;
  // overwriting, dropping and releasing must all leave nothing behind.
  auto s = NewStore(4, 30s, 10).value();
  AddN(*s, 1, 4);
  Conn short_one;
  short_one.bytes = 5;
  short_one.ip = "1.2.3.4";
  s->Add(short_one);  // overwrites 1
  ExpectSound(*s);
  EXPECT_EQ(s->DropOldest(0.5), 2);  // 2 and 3
  ExpectSound(*s);
  ReadResult r = s->Read("A", 0, 0);  // reads 4 and 5, which are released
  EXPECT_EQ(Seqs(r), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(s->Stats().buffered, 0);
  ExpectSound(*s);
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

TEST(Store, ReadReturnsCopies) {
  auto s = NewStore(10, 30s, 10).value();
  AddN(*s, 1, 2);
  ReadResult r = s->Read("", 0, 0);
  ASSERT_EQ(r.conns.size(), 2u);
  r.conns[0].ua = "changed";
  EXPECT_EQ(s->Read("", 0, 1).conns[0].ua, kUA);
  EXPECT_EQ(s->Read("", 0, 1).conns[0].ip, Mk(1).ip);
  EXPECT_EQ(s->Read("", 0, 1).conns[0].time, Mk(1).time);
}

TEST(Store, NamedReaderReleasesWhatItRead) {
  const auto t0 = Clock::now();
  auto s = NewStore(10, 30s, 10).value();
  AddN(*s, 1, 5);

  ReadResult r = s->ReadAt("A", -1, 0, t0);  // starts live, at 5
  EXPECT_TRUE(r.conns.empty());
  EXPECT_EQ(r.next, 5u);
  EXPECT_EQ(StoreProbe::cursor(*s, "A"), 5u);
  StoreStats st = s->Stats();
  EXPECT_EQ(st.released, 5u);
  EXPECT_EQ(st.buffered, 0);
  EXPECT_EQ(st.clients, 1);
  ExpectSound(*s);

  r = s->ReadAt("", 0, 0, t0);
  EXPECT_TRUE(r.conns.empty());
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
  EXPECT_TRUE(r.conns.empty());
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
  EXPECT_TRUE(r.conns.empty());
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
  EXPECT_TRUE(r.conns.empty());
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
