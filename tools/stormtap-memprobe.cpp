// Measures what a full store costs: resident memory of the process before
// the store exists, with the store empty, filled with typical combined-format
// connections, and after each of ten wraps of the buffer over itself; the
// bytes per buffered connection beside the bytes of its encoded JSON.
// Usage: stormtap-memprobe [capacity]   (default 50000)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "guard/memory.h"
#include "store/record.h"
#include "store/store.h"

using namespace stormtap;

namespace {

// Works out what a full store costs in memory by building one with NewStore, filling it with
// random but repeatable connections from Typical, and sampling resident memory at each stage. Each
// sample is taken right after ReleaseFreeMemory so that all samples are taken the same way. While
// filling, every connection is also encoded with AppendConn, but only its length is kept.
// MemoryBytes, HeapInUse and the resident-size samples are then each divided by capacity to give
// three per-connection figures beside the JSON size.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The first field of statm is total size and the second is resident pages, so only the second is
  // used, scaled by the page size.
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) "
    "Chrome/126.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) "
    "Version/17.5 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:127.0) Gecko/20100101 Firefox/127.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) "
    "AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like "
    "Gecko) "
    "Chrome/126.0.6478.71 Mobile Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko) "
    "Chrome/126.0.0.0 Safari/537.36 Edg/126.0.2592.87",
};
// GET is listed three times, so it is picked in 3 of 5 draws.
const char* const kMethods[] = {"GET", "GET", "GET", "POST", "HEAD"};
const char* const kSegments[] = {"articles", "static", "img",     "api",
                                 "v2",       "users",  "search",  "assets",
                                 "css",      "js",     "products"};

// One connection as the parser would produce it from a combined-format line.
Conn Typical(std::mt19937_64& rng) {
  Conn c;
  // About 7 in 10 addresses are IPv4 and the rest are IPv6.
  if (rng() % 10 < 7) {
    // The first octet falls in 1..223.
    c.ip = std::to_string(rng() % 223 + 1) + "." + std::to_string(rng() % 256) +
           "." + std::to_string(rng() % 256) + "." +
           std::to_string(rng() % 256);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:db8:%x:%x::%x:%x",
                  unsigned(rng() % 0xffff), unsigned(rng() % 0xffff),
                  unsigned(rng() % 0xffff), unsigned(rng() % 0xffff));
    c.ip = buf;
  }
  // Times are spread over one day of seconds from a fixed base.
  c.time = Timestamp{1749888902 + static_cast<int64_t>(rng() % 86400), 0, 7200};
  c.method = kMethods[rng() % 5];
  const size_t want = 20 + rng() % 61;  // 20..80 bytes
  while (c.path.size() < want) {
    c.path += '/';
    c.path += kSegments[rng() % 11];
  }
  // Whole segments can overshoot, so the path is cut to exactly want bytes; for want 25,
  // "/articles/static/img/api" is 24, appending "/v2" makes 27, and the cut leaves
  // "/articles/static/img/api/v".
  c.path.resize(want);
  // About one connection in ten gets 404.
  c.status = (rng() % 10 == 0) ? 404 : 200;
  c.bytes = static_cast<int64_t>(rng() % 100000);
  c.ua = kAgents[rng() % 6];
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t capacity = argc > 1 ? std::atoi(argv[1]) : 50000;
  constexpr int kWraps = 10;
  // The fixed seed makes every run generate the same connections.
  std::mt19937_64 rng(42);
  ReleaseFreeMemory();
  const uint64_t rss_start = ResidentBytes();

  auto made = NewStore(capacity, std::chrono::seconds(30), 1000);
  if (!made.ok()) {
    std::fprintf(stderr, "no se pudo reservar el almacén de %d conexiones\n",
                 capacity);
    return 1;
  }
  // Takes the store out of the result only after ok() has been checked.
  std::unique_ptr<Store> store = *std::move(made);
  ReleaseFreeMemory();
  const uint64_t rss_empty = ResidentBytes();
  const uint64_t heap_empty = HeapInUse();

  // The records are encoded here too, only to count their JSON bytes.
  std::string json;
  uint64_t json_bytes = 0;
  // Exactly capacity adds, so the buffer is full without having wrapped.
  for (int32_t i = 0; i < capacity; ++i) {
    const Conn c = Typical(rng);
    json.clear();
    AppendConn(json, c);
    json_bytes += json.size();
    store->Add(c);
  }
  ReleaseFreeMemory();
  const uint64_t rss_full = ResidentBytes();
  const uint64_t held_full = store->MemoryBytes();
  const uint64_t heap_full = HeapInUse();

  // The buffer wraps over itself many times: what it holds must stay flat.
  uint64_t rss_wrapped[kWraps];
  for (int w = 0; w < kWraps; ++w) {
    // Each pass adds capacity more connections, so every pass is one full wrap over the old
    // records.
    for (int32_t i = 0; i < capacity; ++i) store->Add(Typical(rng));
    ReleaseFreeMemory();
    rss_wrapped[w] = ResidentBytes();
  }

  // Every per-connection figure below divides by this capacity.
  const double n = capacity;
  const auto mib = [](uint64_t b) {
    return static_cast<double>(b) / 1048576.0;
  };
  std::printf("capacity                      %d\n", capacity);
  std::printf("rss before the store          %.1f MiB\n", mib(rss_start));
  std::printf("rss empty store               %.1f MiB\n", mib(rss_empty));
  std::printf("rss full store                %.1f MiB\n", mib(rss_full));
  std::printf("rss after wrapping 1..%d times", kWraps);
  for (uint64_t r : rss_wrapped) std::printf(" %.1f", mib(r));
  std::printf(" MiB\n");
  std::printf("encoded JSON per connection   %.0f bytes\n",
              static_cast<double>(json_bytes) / n);
  std::printf(
      "store holds per connection    %.0f bytes  MemoryBytes / capacity\n",
      static_cast<double>(held_full) / n);
  std::printf(
      "heap per connection           %.0f bytes  allocated, full - empty\n",
      (static_cast<double>(heap_full) - static_cast<double>(heap_empty)) / n);
  std::printf(
      "whole store per connection    %.0f bytes  (full - before) / capacity\n",
      (static_cast<double>(rss_full) - static_cast<double>(rss_start)) / n);
  return 0;
}
