// Prometheus metrics: what stormtap counts as it works (each input's lines
// and the followed site's traffic, each followed log's rotations and
// failures, the HTTP server's requests and connections, the memory guard's
// trims) kept in a prometheus-cpp registry, and what is read at each scrape
// (the store, the heap and host memory, the process), written out in the
// text exposition format 0.0.4.
//
// Built once at start-up, only with -metrics. The parts it watches get an
// observer or a wrapped function from it before they start and never see it
// otherwise; without -metrics none of this exists and they pay one null
// check. Counters touched per line are bound to their labels once, so a line
// costs a few atomic additions and never a lock.
//
// Metrics is safe for concurrent use; each InputMetrics belongs to the one
// input that reports to it.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "guard/guard.h"
#include "http/message.h"
#include "http/observer.h"
#include "ingest/bus.h"
#include "ingest/events.h"
#include "store/store.h"

namespace stormtap {

// The Content-Type of the exposition.
inline constexpr char kMetricsContentType[] =
    "text/plain; version=0.0.4; charset=utf-8";

// The bounded label values of the site's traffic: "1xx".."5xx" and "other"
// for a status outside 100..599; the common methods, spelled exactly so, and
// "other" for anything else.
std::string_view StatusClassLabel(int32_t status);
std::string_view MethodLabel(std::string_view method);

class Metrics;

// The counters of one input (a followed log, standard input, a syslog
// listener): lines read, not recognised and excluded, and the site's traffic
// its other recognised lines describe, all labelled source="<the log's path,
// "-", or the listener's udp://ADDR:PORT or tcp://ADDR:PORT>". Belongs to the
// input's thread: the counter cache it fills is not shared.
class InputMetrics : public LineObserver {
 public:
  void Recognised(std::string_view method, int32_t status, int64_t bytes) final;
  void Excluded() final;
  void Unrecognised() final;

 protected:
  friend class Metrics;
  InputMetrics(Metrics& m, std::string source);

  Metrics& metrics_;
  const std::string source_;

 private:
  static constexpr size_t kClasses = 6;   // 1xx..5xx, other
  static constexpr size_t kMethods = 10;  // 9 common ones, other
  prometheus::Counter& lines_;
  prometheus::Counter& unrecognised_;
  prometheus::Counter& excluded_;
  // Bound on first use, so that only the combinations seen are exposed.
  std::array<std::array<prometheus::Counter*, kClasses>, kMethods> requests_{};
  std::array<prometheus::Counter*, kClasses> bytes_{};
};

// A followed log or standard input: its lines, plus rotations, truncations,
// failed reopens and dropped over-long lines (standard input has only the
// last of these).
class LogMetrics final : public InputMetrics, public FollowObserver {
 public:
  void Rotated() final { rotations_.Increment(); }
  void Truncated() final { truncations_.Increment(); }
  void ReopenFailed() final { reopen_failures_.Increment(); }
  void LongLineDropped() final { long_lines_.Increment(); }

 private:
  friend class Metrics;
  LogMetrics(Metrics& m, std::string path);

  prometheus::Counter& rotations_;
  prometheus::Counter& truncations_;
  prometheus::Counter& reopen_failures_;
  prometheus::Counter& long_lines_;
};

class Metrics {
 public:
  // store outlives the metrics. max_mem_mb is -max-mem, shown as the heap
  // limit. readings supplies the store's bytes and host memory at each
  // scrape (its release is not used here; see CountTrims); by default the
  // store's MemoryBytes and the host's.
  Metrics(Store& store, int32_t max_mem_mb);
  Metrics(Store& store, int32_t max_mem_mb, GuardProbes readings);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;
  ~Metrics();

  // The observer of one followed log, created at start-up and kept until
  // the metrics go. The same path given twice shares its series.
  LogMetrics& ForLog(std::string path);

  // The observer of one syslog listener's lines, named by its endpoint
  // ("udp://127.0.0.1:5140"): they count as a log's lines do. The listener's
  // own counts (messages, too long, kernel drops) are in /api/stats.
  InputMetrics& ForListener(std::string endpoint);

  // The same, as the inputs' start-up takes them (see StartFollowers and
  // StartSyslogListeners): ForLog for a log path or standard input,
  // ForListener for a listener.
  ObserversFor LogObservers();
  ObserversFor ListenerObservers();

  // The HTTP server's observer: open connections, header-deadline cuts and
  // the requests it answers itself (endpoint "other").
  http::ServerObserver& server_observer();

  // Wraps the outermost handler so that every request it answers is counted
  // by endpoint and status code. The endpoint is the route pattern the
  // request's path equals (query aside), else "/" when fallback is set (the
  // static files take every other path), else "other".
  http::Handler CountRequests(http::Handler next,
                              std::vector<std::string> patterns, bool fallback);

  // The guard's probes, with every release of free memory counted as a trim.
  GuardProbes CountTrims(GuardProbes probes);

  // The bus (-nats), read at each scrape; it outlives the metrics.
  void WatchBus(const BusView* bus) {
    bus_.store(bus, std::memory_order_release);
  }

  // The exposition as of now.
  std::string Exposition();

  // GET /metrics: 200 with the exposition.
  void Serve(const http::Request& req, http::Response& res);

 private:
  friend class InputMetrics;
  friend class LogMetrics;
  class ServerCounters;

  Store& store_;
  const int32_t max_mem_mb_;
  const GuardProbes readings_;
  const double start_time_seconds_;  // 0 when /proc could not tell

  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& lines_;
  prometheus::Family<prometheus::Counter>& unrecognised_;
  prometheus::Family<prometheus::Counter>& excluded_;
  prometheus::Family<prometheus::Counter>& long_lines_;
  prometheus::Family<prometheus::Counter>& rotations_;
  prometheus::Family<prometheus::Counter>& truncations_;
  prometheus::Family<prometheus::Counter>& reopen_failures_;
  prometheus::Family<prometheus::Counter>& site_requests_;
  prometheus::Family<prometheus::Counter>& site_bytes_;
  prometheus::Family<prometheus::Counter>& http_requests_;
  prometheus::Family<prometheus::Gauge>& http_open_;
  prometheus::Family<prometheus::Counter>& http_header_timeouts_;
  prometheus::Family<prometheus::Counter>& trims_;
  prometheus::Counter& trims_total_;

  std::unique_ptr<ServerCounters> server_;
  std::atomic<const BusView*> bus_{nullptr};

  absl::Mutex mu_;
  std::vector<std::unique_ptr<LogMetrics>> logs_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<InputMetrics>> listeners_ ABSL_GUARDED_BY(mu_);
};

}  // namespace stormtap
