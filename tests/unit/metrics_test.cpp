// The metrics: label values, the /proc readers, and what the exposition says
// after a known sequence of events, read back sample by sample.
#include "api/metrics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "api/process_stats.h"
#include "base/version.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;

// "name{labels}" (as written) -> value, for every sample line.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

std::optional<double> Sample(const std::map<std::string, double>& s,
                             const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

GuardProbes FakeReadings(uint64_t store_bytes,
                         absl::StatusOr<HostMemory> host) {
  return GuardProbes{[store_bytes] { return store_bytes; },
                     [host] { return host; }, [] {}};
}

http::Request Get(std::string_view target) {
  http::Request req;
  req.method_string("GET");
  req.target(target);
  req.version(11);
  return req;
}

TEST(MetricsLabels, StatusClassAndMethod) {
  const std::pair<int32_t, std::string_view> classes[] = {
      {0, "other"}, {99, "other"},  {100, "1xx"},   {199, "1xx"},
      {200, "2xx"}, {304, "3xx"},   {404, "4xx"},   {499, "4xx"},
      {599, "5xx"}, {600, "other"}, {999, "other"}, {-1, "other"}};
  for (const auto& [status, want] : classes)
    EXPECT_EQ(StatusClassLabel(status), want) << status;

  const std::pair<std::string_view, std::string_view> methods[] = {
      {"GET", "GET"},         {"HEAD", "HEAD"},       {"POST", "POST"},
      {"PUT", "PUT"},         {"DELETE", "DELETE"},   {"PATCH", "PATCH"},
      {"OPTIONS", "OPTIONS"}, {"CONNECT", "CONNECT"}, {"TRACE", "TRACE"},
      {"get", "other"},       {"GETX", "other"},      {"PROPFIND", "other"},
      {"", "other"},          {"-", "other"}};
  for (const auto& [method, want] : methods)
    EXPECT_EQ(MethodLabel(method), want) << method;
}

TEST(ProcessStats, ParseProcStat) {
  // Fields 14, 15, 22, 23 and 24 are utime, stime, starttime, vsize, rss.
  const std::string tail =
      " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24";
  struct Case {
    std::string text;
    std::optional<ProcStat> want;
  };
  const Case cases[] = {
      {"123 (stormtap)" + tail + "\n", ProcStat{11, 12, 19, 20, 21}},
      // A command name with spaces and parentheses of its own.
      {"123 (a) b (c d)" + tail, ProcStat{11, 12, 19, 20, 21}},
      {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 -3 22",
       ProcStat{11, 12, 19, 20, 0}},
      {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", {}},
      {"123 (x) S 1 2 3 4 5 6 7 8 9 10 x 12 13 14 15 16 17 18 19 20 21 22", {}},
      {"123 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::optional<ProcStat> got = ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->user_ticks, c.want->user_ticks) << c.text;
    EXPECT_EQ(got->system_ticks, c.want->system_ticks) << c.text;
    EXPECT_EQ(got->start_ticks, c.want->start_ticks) << c.text;
    EXPECT_EQ(got->virtual_bytes, c.want->virtual_bytes) << c.text;
    EXPECT_EQ(got->resident_pages, c.want->resident_pages) << c.text;
  }
}

TEST(ProcessStats, ParseBootTime) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocs 3\n"),
            1700000000u);
  EXPECT_EQ(ParseBootTime("btime 42"), 42u);
  EXPECT_EQ(ParseBootTime("cpu 1\nprocesses 3\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("btime x\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("xbtime 5\n"), std::nullopt);
}

TEST(ProcessStats, ReadsThisProcess) {
  const absl::StatusOr<ProcessStats> ps = ReadProcessStats();
  ASSERT_TRUE(ps.ok()) << ps.status();
  EXPECT_GE(ps->open_fds, 3u);  // at least standard input, output and error
  EXPECT_GT(ps->resident_bytes, 0u);
  EXPECT_GE(ps->virtual_bytes, ps->resident_bytes);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(ps->max_fds, lim.rlim_cur);
  }
  // This test process started moments ago.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(ps->start_time_seconds, now + 1);
  EXPECT_GT(ps->start_time_seconds, now - 3600);
}

TEST(Metrics, ExpositionAfterKnownEvents) {
  auto store = NewStore(3, 30s, 10).value();
  Metrics m(*store, 256, FakeReadings(12345, HostMemory{1000, 4000}));

  LogMetrics& a = m.ForLog("/var/log/a.log");
  LogMetrics& b = m.ForLog("/var/log/b.log");
  a.Recognised("GET", 200, 100);
  a.Recognised("GET", 204, 0);
  a.Recognised("POST", 503, 50);
  a.Recognised("PROPFIND", 207, -1);  // a size written as negative adds nothing
  a.Recognised("get", 999, 7);
  a.Unrecognised();
  a.Excluded();
  b.Unrecognised();
  b.Unrecognised();
  b.Rotated();
  b.Truncated();
  b.ReopenFailed();
  b.ReopenFailed();
  b.LongLineDropped();

  for (int i = 0; i < 5; ++i) store->Add(Conn{});  // 2 over capacity
  store->DropOldest(0.5);                          // 1 of the 3 left
  store->Read("reader", 0, 0);  // serves the 2 left, then frees them

  GuardProbes probes;
  int released = 0;
  probes.release = [&released] { ++released; };
  probes = m.CountTrims(std::move(probes));
  probes.release();
  probes.release();
  EXPECT_EQ(released, 2);

  http::ServerObserver& srv = m.server_observer();
  srv.ConnectionOpened();
  srv.ConnectionOpened();
  srv.ConnectionClosed();
  srv.HeaderDeadlineCut();
  srv.AnsweredByServer(431);

  http::Handler h = m.CountRequests(
      [](const http::Request& req, http::Response& res) {
        res.result(req.target().starts_with("/api/stats") ? 200 : 404);
      },
      {"/api/stats", "/healthz"}, true);
  for (std::string_view t :
       {"/api/stats", "/api/stats?x=1", "/nope", "/api/stats/", "/healthz"}) {
    http::Response res;
    h(Get(t), res);
  }

  const auto s = Samples(m.Exposition());
  const std::pair<std::string, double> want[] = {
      {R"(stormtap_lines_read_total{source="/var/log/a.log"})", 7},
      {R"(stormtap_lines_excluded_total{source="/var/log/a.log"})", 1},
      {R"(stormtap_lines_excluded_total{source="/var/log/b.log"})", 0},
      {R"(stormtap_lines_read_total{source="/var/log/b.log"})", 2},
      {R"(stormtap_lines_unrecognised_total{source="/var/log/a.log"})", 1},
      {R"(stormtap_lines_unrecognised_total{source="/var/log/b.log"})", 2},
      {R"(stormtap_site_requests_total{method="GET",source="/var/log/a.log",status_class="2xx"})",
       2},
      {R"(stormtap_site_requests_total{method="POST",source="/var/log/a.log",status_class="5xx"})",
       1},
      {R"(stormtap_site_requests_total{method="other",source="/var/log/a.log",status_class="2xx"})",
       1},
      {R"(stormtap_site_requests_total{method="other",source="/var/log/a.log",status_class="other"})",
       1},
      {R"(stormtap_site_response_bytes_total{source="/var/log/a.log",status_class="2xx"})",
       100},
      {R"(stormtap_site_response_bytes_total{source="/var/log/a.log",status_class="5xx"})",
       50},
      {R"(stormtap_site_response_bytes_total{source="/var/log/a.log",status_class="other"})",
       7},
      {R"(stormtap_log_rotations_total{source="/var/log/a.log"})", 0},
      {R"(stormtap_log_rotations_total{source="/var/log/b.log"})", 1},
      {R"(stormtap_log_truncations_total{source="/var/log/b.log"})", 1},
      {R"(stormtap_log_reopen_failures_total{source="/var/log/b.log"})", 2},
      {R"(stormtap_long_lines_dropped_total{source="/var/log/b.log"})", 1},
      {"stormtap_store_buffered_connections", 0},
      {"stormtap_store_capacity_connections", 3},
      {"stormtap_store_added_connections_total", 5},
      {"stormtap_store_served_connections_total", 2},
      {"stormtap_store_released_connections_total", 2},
      {R"(stormtap_store_dropped_connections_total{cause="capacity"})", 2},
      {R"(stormtap_store_dropped_connections_total{cause="memory_guard"})", 1},
      {"stormtap_store_readers", 1},
      {"stormtap_store_memory_bytes", 12345},
      {"stormtap_heap_limit_bytes", 256.0 * 1048576},
      {"stormtap_host_memory_available_bytes", 1000},
      {"stormtap_host_memory_total_bytes", 4000},
      {"stormtap_memory_trims_total", 2},
      {"stormtap_http_open_connections", 1},
      {"stormtap_http_header_timeouts_total", 1},
      {R"(stormtap_http_requests_total{code="431",endpoint="other"})", 1},
      {R"(stormtap_http_requests_total{code="200",endpoint="/api/stats"})", 2},
      {R"(stormtap_http_requests_total{code="404",endpoint="/healthz"})", 1},
      {R"(stormtap_http_requests_total{code="404",endpoint="/"})", 1},
      {R"(stormtap_http_requests_total{code="200",endpoint="/"})", 1},
      {R"(stormtap_build_info{version=")" + std::string(kVersion) + "\"}", 1},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(Sample(s, key), value) << key;
  // Combinations never seen are not exposed.
  EXPECT_EQ(
      Sample(
          s,
          R"(stormtap_site_requests_total{method="GET",source="/var/log/b.log",status_class="2xx"})"),
      std::nullopt);
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_resident_memory_bytes", "process_virtual_memory_bytes",
        "process_start_time_seconds"})
    EXPECT_TRUE(Sample(s, name).has_value()) << name;
}

// A syslog listener's lines and standard input's count under their own
// source, in the same families as a log's; the listener has no file events.
TEST(Metrics, ListenersAndStandardInputAreInputs) {
  auto store = NewStore(3, 30s, 10).value();
  Metrics m(*store, 0, FakeReadings(1, absl::UnavailableError("unreadable")));

  const InputObservers udp = m.ListenerObservers()("udp://127.0.0.1:5140");
  ASSERT_NE(udp.lines, nullptr);
  EXPECT_EQ(udp.follow, nullptr);
  udp.lines->Recognised("GET", 200, 10);
  udp.lines->Recognised("POST", 404, 3);
  udp.lines->Unrecognised();
  udp.lines->Excluded();
  m.ForListener("tcp://[::1]:601").Unrecognised();

  const InputObservers in = m.LogObservers()("-");
  ASSERT_NE(in.lines, nullptr);
  ASSERT_NE(in.follow, nullptr);
  in.lines->Recognised("GET", 301, 0);
  in.follow->LongLineDropped();

  const auto s = Samples(m.Exposition());
  const std::string udp_source = R"(source="udp://127.0.0.1:5140")";
  const std::pair<std::string, double> want[] = {
      {"stormtap_lines_read_total{" + udp_source + "}", 4},
      {"stormtap_lines_unrecognised_total{" + udp_source + "}", 1},
      {"stormtap_lines_excluded_total{" + udp_source + "}", 1},
      {R"(stormtap_site_requests_total{method="GET",source="udp://127.0.0.1:5140",status_class="2xx"})",
       1},
      {R"(stormtap_site_requests_total{method="POST",source="udp://127.0.0.1:5140",status_class="4xx"})",
       1},
      {R"(stormtap_site_response_bytes_total{source="udp://127.0.0.1:5140",status_class="2xx"})",
       10},
      {R"(stormtap_lines_read_total{source="tcp://[::1]:601"})", 1},
      {R"(stormtap_lines_unrecognised_total{source="tcp://[::1]:601"})", 1},
      {R"(stormtap_lines_read_total{source="-"})", 1},
      {R"(stormtap_site_requests_total{method="GET",source="-",status_class="3xx"})",
       1},
      {R"(stormtap_long_lines_dropped_total{source="-"})", 1},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(Sample(s, key), value) << key;
  for (const char* family :
       {"stormtap_log_rotations_total", "stormtap_log_truncations_total",
        "stormtap_log_reopen_failures_total",
        "stormtap_long_lines_dropped_total"}) {
    EXPECT_EQ(Sample(s, std::string(family) + "{" + udp_source + "}"),
              std::nullopt)
        << family;
  }
}

TEST(Metrics, NoLimitNoHostReading) {
  auto store = NewStore(3, 30s, 10).value();
  Metrics m(*store, 0, FakeReadings(1, absl::UnavailableError("unreadable")));
  const auto s = Samples(m.Exposition());
  EXPECT_EQ(Sample(s, "stormtap_heap_limit_bytes"), 0);
  EXPECT_EQ(Sample(s, "stormtap_host_memory_available_bytes"), std::nullopt);
  EXPECT_EQ(Sample(s, "stormtap_host_memory_total_bytes"), std::nullopt);
}

TEST(Metrics, WithoutFallbackUnknownPathsAreOther) {
  auto store = NewStore(3, 30s, 10).value();
  Metrics m(*store, 0, FakeReadings(1, absl::UnavailableError("unreadable")));
  http::Handler h = m.CountRequests(
      [](const http::Request&, http::Response& res) { res.result(404); },
      {"/metrics"}, false);
  http::Response res;
  h(Get("/x"), res);
  h(Get("/metrics?"), res);
  const auto s = Samples(m.Exposition());
  EXPECT_EQ(
      Sample(s, R"(stormtap_http_requests_total{code="404",endpoint="other"})"),
      1);
  EXPECT_EQ(
      Sample(s,
             R"(stormtap_http_requests_total{code="404",endpoint="/metrics"})"),
      1);
}

TEST(Metrics, ServeAnswersTheTextFormat) {
  auto store = NewStore(3, 30s, 10).value();
  Metrics m(*store, 0, FakeReadings(1, absl::UnavailableError("unreadable")));
  http::Response res;
  m.Serve(Get("/metrics"), res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::bhttp::field::content_type],
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(res.body().find("# TYPE stormtap_build_info gauge\n"),
            std::string::npos);
}

// Inputs count on their own threads while scrapes run: nothing is lost and
// the store's counters never run backwards between scrapes.
TEST(Metrics, CountsFromManyThreadsWhileScraped) {
  auto store = NewStore(100, 30s, 10).value();
  Metrics m(*store, 0, FakeReadings(1, absl::UnavailableError("unreadable")));
  constexpr int kThreads = 4, kLines = 20000;
  std::vector<LogMetrics*> inputs;
  for (int t = 0; t < kThreads; ++t) inputs.push_back(&m.ForLog("/same.log"));
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    double last = 0;
    while (!done.load()) {
      const auto s = Samples(m.Exposition());
      const double now =
          Sample(s, R"(stormtap_lines_read_total{source="/same.log"})")
              .value_or(0);
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::vector<std::thread> workers;
  for (LogMetrics* in : inputs) {
    workers.emplace_back([in] {
      for (int i = 0; i < kLines; ++i) in->Recognised("GET", 200, 10);
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  const auto s = Samples(m.Exposition());
  EXPECT_EQ(Sample(s, R"(stormtap_lines_read_total{source="/same.log"})"),
            kThreads * kLines);
  EXPECT_EQ(
      Sample(
          s,
          R"(stormtap_site_response_bytes_total{source="/same.log",status_class="2xx"})"),
      kThreads * kLines * 10.0);
}

}  // namespace
}  // namespace stormtap
