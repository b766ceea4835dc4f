// Log-format parsing throughput, one thread, in memory: the same lines
// through the classic combined scanner, through the format compiler (the
// combined format given as a string), as a custom nginx format of 12 fields,
// and as nginx-style JSON lines.
//
// Lines come from the combined log named by STORMTAP_PARSE_LINES; the other
// forms are made from them in memory before timing. Without it, 100,000
// lines of one shape are used.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "ingest/access_line.h"
#include "ingest/log_format.h"

namespace {

using stormtap::LineScratch;
using stormtap::LogFormat;

// The combined format in the format compiler's directive syntax, so BmCombinedCompiled parses the
// same lines as BmCombinedClassic and the two timings compare the compiler with the hand-written
// scanner on equal input.
constexpr char kCombinedString[] =
    R"(%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i")";
// 12 variables.
constexpr char kCustomString[] =
    R"($remote_addr - $remote_user [$time_local] "$request" $status )"
    R"($body_bytes_sent "$http_referer" "$http_user_agent" $host )"
    R"($request_time $upstream_response_time $server_port)";

// The custom and json vectors hold only lines that SplitAccessLine accepted with a user-agent
// field, so they can be shorter than combined.
struct Lines {
  std::vector<std::string> combined, custom, json;
};

// Puts a backslash before each quote and backslash, so a"b\c becomes a\"b\\c, which keeps the text
// legal inside a JSON string literal.
std::string JsonText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

const Lines& AllLines() {
  // Built on first use and never freed, so every benchmark in the process reads the same vectors
  // and none of them pays for building them.
  static const Lines* const kLines = [] {
    auto* l = new Lines;
    if (const char* path = std::getenv("STORMTAP_PARSE_LINES")) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);)
        l->combined.push_back(line);
    } else {
      // The last octet cycles through i % 256 and the path through /item/i, so the 100,000 lines
      // share one shape but have distinct paths.
      for (int i = 0; i < 100000; ++i) {
        l->combined.push_back(
            "203.0.113." + std::to_string(i % 256) +
            R"( - - [17/Dec/2026:07:00:03 +0000] "GET /item/)" +
            std::to_string(i) +
            R"( HTTP/1.1" 200 5120 "https://www.example.com/" "Mozilla/5.0 (X11; Linux x86_64) Firefox/133.0")");
      }
    }
    for (const std::string& line : l->combined) {
      const auto f = stormtap::SplitAccessLine(line);
      // Lines that do not split, or that split with a null user-agent view, get no custom or JSON
      // form.
      if (!f || f->ua.data() == nullptr) continue;
      // The four appended values match, in order, the four variables after the user agent in
      // kCustomString: host, request_time, upstream_response_time and server_port.
      l->custom.push_back(line + " shop.example.com 0.012 0.010 443");
      l->json.push_back(
          R"({"time_local":")" + std::string(f->time) + R"(","remote_addr":")" +
          std::string(f->ip) + R"(","request":")" + JsonText(f->request) +
          R"(","status":")" + std::string(f->status) +
          R"(","body_bytes_sent":")" + std::string(f->size) +
          R"(","http_referer":")" + JsonText(f->referer) +
          R"(","http_user_agent":")" + JsonText(f->ua) +
          R"(","host":"shop.example.com","request_time":"0.012"})");
    }
    return l;
  }();
  return *kLines;
}

void Run(benchmark::State& state, const std::vector<std::string>& lines,
         const LogFormat* format) {
  LineScratch scratch;
  size_t i = 0;
  int64_t recognised = 0;
  // Walks the vector in a ring: i goes back to 0 after the last line, so a run longer than the
  // vector parses lines again. The vector must not be empty.
  for (auto _ : state) {
    const std::string& line = lines[i];
    if (++i == lines.size()) i = 0;
    // A null format selects the classic scanner; otherwise Parse runs with the same scratch on
    // every call.
    const auto c = format == nullptr ? stormtap::ParseLineFields(line)
                                     : format->Parse(line, scratch);
    recognised += c.has_value();
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
  // The fraction of iterations whose line was recognised; for example, 1.0 means every line
  // parsed.
  state.counters["recognised"] =
      benchmark::Counter(static_cast<double>(recognised) /
                         static_cast<double>(state.iterations()));
}

void BmCombinedClassic(benchmark::State& state) {
  Run(state, AllLines().combined, nullptr);
}
void BmCombinedCompiled(benchmark::State& state) {
  // Compiled once, in a function-local static, so compiling is never part of the timed loop.
  static const auto kFormat = *LogFormat::Compile(kCombinedString);
  Run(state, AllLines().combined, kFormat.get());
}
void BmCustom12(benchmark::State& state) {
  static const auto kFormat = *LogFormat::Compile(kCustomString);
  Run(state, AllLines().custom, kFormat.get());
}
void BmJson(benchmark::State& state) {
  // The string "json" selects the JSON-lines form instead of a directive format.
  static const auto kFormat = *LogFormat::Compile("json");
  Run(state, AllLines().json, kFormat.get());
}

// Each benchmark runs for at least one second.
BENCHMARK(BmCombinedClassic)->MinTime(1.0);
BENCHMARK(BmCombinedCompiled)->MinTime(1.0);
BENCHMARK(BmCustom12)->MinTime(1.0);
BENCHMARK(BmJson)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
