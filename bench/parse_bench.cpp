// Access-line parsing throughput: ParseLine + Store::Add on one thread, next
// to the same lines through full-submatch RE2 (what a regex-only parser pays
// before it has built anything).
//
// Lines come from the file named by STORMTAP_PARSE_LINES (one per line, read
// into memory); without it, 200,000 synthetic combined-format lines are used.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "ingest/access_line.h"
#include "oracle/access_line_oracle.h"
#include "store/store.h"

namespace {

using stormtap::Conn;

// Deterministic: a xorshift generator with a fixed seed gives the same n lines on every run, so
// results from different runs compare.
std::vector<std::string> SyntheticLines(size_t n) {
  static const char* const kPaths[] = {"/",
                                       "/index.html",
                                       "/api/v1/items?page=2&sort=desc",
                                       "/static/app.3f9c1e.js",
                                       "/img/hero-1920.webp",
                                       "/blog/how-we-scaled-our-api"};
  static const char* const kAgents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
      "like Gecko) "
      "Chrome/131.0.0.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) "
      "AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/18.1 Mobile/15E148 Safari/604.1",
      "curl/8.5.0", "-"};
  // 200 appears three times in seven slots, so about three lines in seven carry it.
  static const int kStatus[] = {200, 200, 200, 304, 404, 301, 500};
  std::vector<std::string> out;
  out.reserve(n);
  // The seed must not be zero, since xorshift keeps a zero state at zero.
  uint64_t x = 88172645463325252ull;
  // snprintf cuts any longer text down to 511 bytes plus the terminating NUL.
  char buf[512];
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each field reads different bits of x. The octets come from the low two bytes. The day is 1 +
    // (x>>16) % 28, always 1..28, so every date exists in November. Hour, minute and second stay
    // within 24, 60 and 60. The path, status and agent indices come from the upper bits.
    std::snprintf(
        buf, sizeof buf,
        "203.0.%u.%u - - [%02u/Nov/2026:%02u:%02u:%02u +0100] \"GET %s "
        "HTTP/1.1\" %d %u "
        "\"https://www.example.com/\" \"%s\"",
        static_cast<unsigned>(x % 256), static_cast<unsigned>((x >> 8) % 256),
        static_cast<unsigned>(1 + (x >> 16) % 28),
        static_cast<unsigned>((x >> 24) % 24),
        static_cast<unsigned>((x >> 32) % 60),
        static_cast<unsigned>((x >> 40) % 60), kPaths[(x >> 44) % 6],
        kStatus[(x >> 48) % 7], static_cast<unsigned>((x >> 20) % 100000),
        kAgents[(x >> 52) % 4]);
    out.emplace_back(buf);
  }
  return out;
}

const std::vector<std::string>& BenchLines() {
  static const std::vector<std::string> kLines = [] {
    std::vector<std::string> v;
    if (const char* path = std::getenv("STORMTAP_PARSE_LINES")) {
      std::ifstream in(path);
      for (std::string l; std::getline(in, l);) {
        // A trailing CR is stripped, so files with CRLF line ends give the same lines as LF files.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) v.push_back(std::move(l));
      }
    }
    // Synthetic lines are used when the variable is unset, the file cannot be read, or it holds
    // only empty lines.
    if (v.empty()) v = SyntheticLines(200000);
    return v;
  }();
  return kLines;
}

void BmParseLineAdd(benchmark::State& state) {
  const auto& lines = BenchLines();
  auto store =
      stormtap::NewStore(50000, std::chrono::seconds(30), 1000).value();
  size_t i = 0, recognised = 0;
  for (auto _ : state) {
    // The follower's path: the fields as views into the line, encoded into
    // the store.
    if (const auto c = stormtap::ParseLineFields(lines[i])) {
      // Only recognised lines reach the store, so a file of unparseable lines measures parsing
      // alone.
      store->Add(*c);
      ++recognised;
    }
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["recognised"] =
      benchmark::Counter(static_cast<double>(recognised) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BmParseLineAdd)->MinTime(2.0);

void BmParseLine(benchmark::State& state) {
  const auto& lines = BenchLines();
  size_t i = 0;
  for (auto _ : state) {
    // A new Conn in each iteration, so its construction is part of the measured cost.
    Conn c;
    benchmark::DoNotOptimize(stormtap::ParseLine(lines[i], c));
    benchmark::DoNotOptimize(c);
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmParseLine)->MinTime(1.0);

void BmRE2FullSubmatch(benchmark::State& state) {
  const auto& lines = BenchLines();
  const RE2& re = stormtap::AccessLineRe();
  // Slot 0 receives the whole match and slots 1..7 the capture groups; Match fills exactly as many
  // slots as its last argument asks for.
  re2::StringPiece groups[8];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& l = lines[i];
    benchmark::DoNotOptimize(
        re.Match(l, 0, l.size(), RE2::UNANCHORED, groups, 8));
    benchmark::DoNotOptimize(groups);
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmRE2FullSubmatch)->MinTime(2.0);

}  // namespace

// A main of its own instead of BENCHMARK_MAIN, so the mutex mode is set before any benchmark
// creates a store.
int main(int argc, char** argv) {
  // As in the server: no lock-order graph on every lock.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the run with status 1 before any benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
