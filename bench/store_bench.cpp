// Throughput of the store's hot paths: Add (every access-log line) and a
// named cursor read with a full client registry (every poll of a page), and
// Add beside a reader of the whole buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "store/record.h"
#include "store/store.h"

using namespace stormtap;

namespace {

Conn Typical(int i) {
  Conn c;
  c.ip = "203.0.113." + std::to_string(i % 250);
  c.time = Timestamp{1749888902 + i, 0, 7200};
  c.method = "GET";
  c.path = "/articles/" + std::to_string(i) + "/comments?page=2";
  c.status = 200;
  c.bytes = 5120;
  c.ua =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
      "like Gecko) "
      "Chrome/126.0.0.0 Safari/537.36";
  return c;
}

// A parsed record encoded and added to the full buffer, overwriting the
// oldest.
void BmAdd(benchmark::State& state) {
  auto s = NewStore(50000, std::chrono::seconds(30), 1000).value();
  const Conn proto = Typical(1);
  for (int i = 0; i < 50000; ++i) s->Add(proto);
  const ConnView view = ViewOf(proto);
  for (auto _ : state) s->Add(view);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmAdd)->Threads(1)->Threads(2);

// Add into a full buffer of 10,000 records while another thread reads the
// whole buffer over and over (a catch-up read of every record, as long as a
// large answer): the adding thread pays for the segments such reads keep
// from being reused.
void BmAddWhileReadingAll(benchmark::State& state) {
  auto s = NewStore(10000, std::chrono::seconds(30), 1000).value();
  const Conn proto = Typical(1);
  for (int i = 0; i < 10000; ++i) s->Add(proto);
  const ConnView view = ViewOf(proto);
  std::atomic<bool> done{false};
  std::thread reader([&s, &done] {
    while (!done.load()) {
      ReadResult r = s->Read("", 0, 0);
      benchmark::DoNotOptimize(r.records.size());
    }
  });
  for (auto _ : state) s->Add(view);
  done.store(true);
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmAddWhileReadingAll)->UseRealTime();

// The encoding alone, into a reused buffer: the part of Add done before the
// lock is taken.
void BmEncode(benchmark::State& state) {
  const ConnView view = ViewOf(Typical(1));
  std::string json;
  for (auto _ : state) {
    json.clear();
    AppendConn(json, view);
    benchmark::DoNotOptimize(json.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmEncode);

// One poll of a named client returning the last n connections, with 1000
// clients remembered (so the release walks the whole registry).
void BmReadNamed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto s = NewStore(50000, std::chrono::seconds(30), 1000).value();
  // New names are registered at a bounded pace: these are spread over the
  // last ten seconds.
  const auto t0 = Store::Clock::now() - std::chrono::seconds(10);
  for (int c = 0; c < 999; ++c) {
    s->ReadAt("client-" + std::to_string(c), 0, 0,  // hold everything
              t0 + std::chrono::milliseconds(10) * c);
  }
  for (int i = 0; i < 50000; ++i) s->Add(Typical(i));
  const int64_t since = 50000 - n;
  for (auto _ : state) {
    ReadResult r = s->Read("me", since, 0);
    benchmark::DoNotOptimize(r.records.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BmReadNamed)->Arg(10)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
