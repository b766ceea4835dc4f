// What counting costs a line: the per-line hand-off (parse, then store) on
// one thread, without an observer and with the metrics' observer of a log.
//
// Lines come from the file named by STORMTAP_METRICS_LINES (one per line,
// read into memory); without it, a fixed set of combined-format lines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/metrics.h"
#include "ingest/handoff.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string>& BenchLines() {
  static const std::vector<std::string> kLines = [] {
    std::vector<std::string> v;
    if (const char* path = std::getenv("STORMTAP_METRICS_LINES")) {
      std::ifstream in(path);
      for (std::string l; std::getline(in, l);) {
        if (!l.empty()) v.push_back(std::move(l));
      }
    }
    if (v.empty()) {
      const char* const samples[] = {
          R"L(203.0.113.9 - - [03/Nov/2026:10:00:00 +0100] "GET /index.html HTTP/1.1" 200 5120 "https://www.example.com/" "Mozilla/5.0 (X11; Linux x86_64) Firefox/132.0")L",
          R"L(198.51.100.4 - - [03/Nov/2026:10:00:01 +0100] "POST /api/v1/items HTTP/1.1" 201 312 "-" "curl/8.5.0")L",
          R"L(192.0.2.77 - - [03/Nov/2026:10:00:01 +0100] "GET /missing HTTP/1.1" 404 153 "-" "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X)")L",
          R"L(2001:db8::1 - - [03/Nov/2026:10:00:02 +0100] "HEAD / HTTP/1.1" 304 0 "-" "-")L",
          R"L(203.0.113.10 - - [03/Nov/2026:10:00:03 +0100] "GET /api/v1/items?page=2 HTTP/1.1" 500 87 "-" "Go-http-client/1.1")L",
      };
      for (int i = 0; i < 40000; ++i) v.emplace_back(samples[i % 5]);
    }
    return v;
  }();
  return kLines;
}

void HandOff(benchmark::State& state, bool with_metrics) {
  const auto& lines = BenchLines();
  auto store = stormtap::NewStore(50000, 30s, 1000).value();
  std::unique_ptr<stormtap::Metrics> metrics;
  stormtap::HandoffRules rules;
  if (with_metrics) {
    metrics = std::make_unique<stormtap::Metrics>(*store, 0);
    rules.observer = &metrics->ForLog("/var/log/nginx/access.log");
  }
  std::atomic<uint64_t> unparsed{0};
  const auto on_line = stormtap::MakeHandoff(*store, unparsed, rules).on_line;
  size_t i = 0;
  for (auto _ : state) {
    on_line(lines[i]);
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BmHandOff(benchmark::State& state) { HandOff(state, false); }
void BmHandOffWithMetrics(benchmark::State& state) { HandOff(state, true); }
BENCHMARK(BmHandOff);
BENCHMARK(BmHandOffWithMetrics);

}  // namespace

BENCHMARK_MAIN();
