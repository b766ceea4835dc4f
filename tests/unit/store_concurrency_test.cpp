// Followers, readers and the guard's operations on one store at once; meant
// to run under ThreadSanitizer and AddressSanitizer as well. Every connection
// carries its writer and that writer's running count, so each read can be
// checked for order. Segments are small, so that they are filled, dropped,
// recycled and freed all the time, while readers still hold answers that lie
// in them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "record_run.h"
#include "store/record.h"
#include "store/store.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;

constexpr int kWriters = 3;
constexpr int kPerWriter = 20000;
constexpr int kNamedReaders = 3;

Conn Mk(int writer, int64_t n) {
  Conn c;
  c.ip = "198.51.100." + std::to_string(writer);
  c.status = writer;
  c.bytes = n;
  c.path = "/w" + std::to_string(writer) + "/item/" + std::to_string(n) +
           "/with/a/longer/path";
  c.ua =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/126.0";
  return c;
}

// Within one answer, and across the answers of one resuming reader, each
// writer's counts only go up, and every record is whole.
struct OrderCheck {
  int64_t last[kWriters] = {0, 0, 0};
  bool take(const ReadResult& r) {
    const std::vector<std::string> records = SplitRecords(r.records);
    if (records.size() != r.count) return false;
    for (const std::string& rec : records) {
      const int64_t w = NumberOf(rec, "status");
      const int64_t n = NumberOf(rec, "bytes");
      if (w < 0 || w >= kWriters) return false;
      Conn c = Mk(static_cast<int>(w), n);
      std::string want;
      AppendConn(want, c);
      if (rec != want) return false;
      if (n <= last[w]) return false;
      last[w] = n;
    }
    return true;
  }
};

TEST(StoreConcurrency, EveryOperationAtOnce) {
  auto s = NewStoreForTest(512, 30s, kNamedReaders + 1, 1024).value();
  ASSERT_NE(s, nullptr);
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> faults{0};
  std::atomic<uint64_t> received_by_named{0};
  std::vector<std::jthread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int64_t n = 1; n <= kPerWriter; ++n) {
        s->Add(Mk(w, n));
        if (n % 32 == 0) std::this_thread::yield();  // let the readers in
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kNamedReaders; ++r) {
    threads.emplace_back([&, r] {
      const std::string id = "reader-" + std::to_string(r);
      OrderCheck order;
      uint64_t cursor = 0;
      bool first = true;
      while (writers_left.load() > 0) {
        ReadResult res = s->Read(id, first ? 0 : -1, r == 0 ? 7 : 0);
        // A resuming reader continues exactly where it stopped.
        if (!first && res.next != cursor + res.dropped + res.count) ++faults;
        // The answer is checked once the store has moved on: written over,
        // dropped and released under it.
        std::this_thread::yield();
        if (res.reset || !order.take(res)) ++faults;
        received_by_named += res.count;
        cursor = res.next;
        first = false;
      }
    });
  }
  threads.emplace_back([&] {  // anonymous readers with their own cursor
    uint64_t cursor = 0;
    while (writers_left.load() > 0) {
      ReadResult res = s->Read("", static_cast<int64_t>(cursor), 50);
      OrderCheck order;
      std::this_thread::yield();
      if (res.next != cursor + res.dropped + res.count || !order.take(res))
        ++faults;
      cursor = res.next;
      s->Read("", -1, 0);
    }
  });
  threads.emplace_back([&] {  // the guard's side, plus statistics readers
    while (writers_left.load() > 0) {
      s->Maintain();
      StoreStats st = s->Stats();
      if (st.total !=
          static_cast<uint64_t>(st.buffered) + st.dropped_total + st.released)
        ++faults;
      if (st.buffered > st.capacity || st.clients > kNamedReaders + 1) ++faults;
      if (st.buffered > 300) s->DropOldest(0.5);
      std::this_thread::yield();
    }
  });
  threads.clear();  // joins

  EXPECT_EQ(faults.load(), 0);
  StoreStats st = s->Stats();
  EXPECT_EQ(st.total, static_cast<uint64_t>(kWriters) * kPerWriter);
  EXPECT_EQ(st.total, static_cast<uint64_t>(st.buffered) + st.dropped_total +
                          st.released);
  EXPECT_GE(st.served, received_by_named.load());

  // Once the registry is cleared by expiry, a fresh reader sees the whole
  // buffered run, in order, and nothing is released.
  s->MaintainAt(Store::Clock::now() + 1h);
  EXPECT_EQ(s->Stats().clients, 0);
  ReadResult all = s->Read("", 0, 0);
  EXPECT_EQ(all.count, static_cast<uint64_t>(st.buffered));
  EXPECT_EQ(all.next, st.total);
  OrderCheck order;
  EXPECT_TRUE(order.take(all));
}

}  // namespace
}  // namespace stormtap
