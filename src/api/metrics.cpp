/*
 * Keeps the program's Prometheus counters and gauges and writes them for /metrics. Inputs get
 * per-source handles from ForLog and ForListener, which are owned in vectors under mu_; the HTTP
 * server reports through ServerCounters; CountRequests wraps the handler tree to count each answer
 * by endpoint and code. Counters with labels are bound on first use and their pointers cached, so
 * a label set is looked up in its family only once. Exposition takes the registry's families, adds
 * families read at scrape time from the store, the memory probes, the process, the bus and the
 * build, and writes them in the text format.
 */
#include "api/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <sstream>
#include <utility>

#include "absl/status/statusor.h"
#include "api/process_stats.h"
#include "base/mutex_lock.h"
#include "base/version.h"

namespace stormtap {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::ClientMetric;
using prometheus::Counter;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The order matters: StatusClassIndex maps 1xx..5xx to indexes 0..4 and everything else to 5,
// "other".
constexpr std::string_view kClassLabels[] = {"1xx", "2xx", "3xx",
                                             "4xx", "5xx", "other"};
constexpr std::string_view kMethodLabels[] = {
    "GET",   "HEAD",    "POST",    "PUT",   "DELETE",
    "PATCH", "OPTIONS", "CONNECT", "TRACE", "other"};

// 404 / 100 - 1 = 3, so "4xx"; 99 and 600 both give 5, "other".
size_t StatusClassIndex(int32_t status) {
  if (status < 100 || status > 599) return 5;
  return static_cast<size_t>(status / 100 - 1);
}

// An exact, case-sensitive match against the nine named methods, so "get" or "PROPFIND" count as
// "other".
size_t MethodIndex(std::string_view method) {
  constexpr size_t kOther = std::size(kMethodLabels) - 1;
  for (size_t i = 0; i < kOther; ++i) {
    if (method == kMethodLabels[i]) return i;
  }
  return kOther;
}

// A family read at scrape time, with one sample or several.
MetricFamily Snapshot(std::string name, std::string help, MetricType type) {
  // A family with its name, help and type but no samples; AddSample gives it samples.
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void AddSample(MetricFamily& f, double value,
               std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  // The value goes in the counter member for a counter family and in the gauge member for every
  // other type.
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

MetricFamily One(std::string name, std::string help, MetricType type,
                 double value) {
  // A family with one unlabelled sample.
  MetricFamily f = Snapshot(std::move(name), std::move(help), type);
  AddSample(f, value);
  return f;
}

double ReadStartTime() {
  // Read once, at construction; 0 when the process figures cannot be read, and Exposition then
  // writes no start time.
  const absl::StatusOr<ProcessStats> ps = ReadProcessStats();
  return ps.ok() ? ps->start_time_seconds : 0;
}

}  // namespace

std::string_view StatusClassLabel(int32_t status) {
  return kClassLabels[StatusClassIndex(status)];
}

std::string_view MethodLabel(std::string_view method) {
  return kMethodLabels[MethodIndex(method)];
}

// ---- inputs -----------------------------------------------------------------

InputMetrics::InputMetrics(Metrics& m, std::string source)
    : metrics_(m),
      source_(std::move(source)),
      lines_(m.lines_.Add({{"source", source_}})),
      unrecognised_(m.unrecognised_.Add({{"source", source_}})),
      excluded_(m.excluded_.Add({{"source", source_}})) {}

void InputMetrics::Recognised(std::string_view method, int32_t status,
                              int64_t bytes) {
  // Every recognised line counts in lines_ as well as in the per-method and per-class grids.
  lines_.Increment();
  const size_t k = StatusClassIndex(status);
  const size_t mi = MethodIndex(method);
  // A reference into the method-by-class grid of pointers, so the counter bound on first use is
  // stored in place and later lines skip the family lookup.
  Counter*& requests = requests_[mi][k];
  if (requests == nullptr) {
    requests = &metrics_.site_requests_.Add(
        {{"source", source_},
         {"method", std::string(kMethodLabels[mi])},
         {"status_class", std::string(kClassLabels[k])}});
  }
  requests->Increment();
  // Bytes are kept by status class only, one pointer per class.
  Counter*& sent = bytes_[k];
  if (sent == nullptr) {
    sent = &metrics_.site_bytes_.Add(
        {{"source", source_}, {"status_class", std::string(kClassLabels[k])}});
  }
  // A size the log wrote as negative carries no bytes.
  if (bytes > 0) sent->Increment(static_cast<double>(bytes));
}

void InputMetrics::Excluded() {
  // Excluded lines also count in lines_.
  lines_.Increment();
  excluded_.Increment();
}

void InputMetrics::Unrecognised() {
  // Unrecognised lines also count in lines_.
  lines_.Increment();
  unrecognised_.Increment();
}

// Adds the counters only a followed log has, with the same source label as the input counters.
LogMetrics::LogMetrics(Metrics& m, std::string path)
    : InputMetrics(m, std::move(path)),
      rotations_(m.rotations_.Add({{"source", source_}})),
      truncations_(m.truncations_.Add({{"source", source_}})),
      reopen_failures_(m.reopen_failures_.Add({{"source", source_}})),
      long_lines_(m.long_lines_.Add({{"source", source_}})) {}

// ---- the HTTP server -------------------------------------------------------

class Metrics::ServerCounters final : public http::ServerObserver {
 public:
  // The gauge and the timeout counter have no labels and are bound once here.
  explicit ServerCounters(Metrics& m)
      : m_(m),
        open_(m.http_open_.Add({})),
        header_timeouts_(m.http_header_timeouts_.Add({})) {}

  void ConnectionOpened() override { open_.Increment(); }
  // The gauge rises on each open and falls on each close, so it reads the connections open now.
  void ConnectionClosed() override { open_.Decrement(); }
  void HeaderDeadlineCut() override { header_timeouts_.Increment(); }
  // Answers the server gives without reaching a handler are counted under endpoint "other" with
  // their numeric code; the label set is looked up each time.
  void AnsweredByServer(unsigned status) override {
    m_.http_requests_
        .Add({{"endpoint", "other"}, {"code", std::to_string(status)}})
        .Increment();
  }

 private:
  Metrics& m_;
  prometheus::Gauge& open_;
  Counter& header_timeouts_;
};

namespace {

// The counters of one endpoint, bound on first use of each status code.
// Codes outside 100..599 (which no handler here sets) are looked up each time.
struct EndpointCounters {
  // One slot for each code from 100 to 599, 500 in all: code 404 uses slot 404 - 100 = 304.
  static constexpr unsigned kFirst = 100, kLast = 599;
  std::string label;
  // The braces make every slot start as null, which marks a code not yet bound.
  std::array<std::atomic<Counter*>, kLast - kFirst + 1> by_code{};
};

}  // namespace

// ---- the registry
// ------------------------------------------------------------

Metrics::Metrics(Store& store, int32_t max_mem_mb)
    : Metrics(store, max_mem_mb,
              SystemProbes([&store] { return store.MemoryBytes(); })) {}

// Every family is registered in registry_. ServerCounters adds to http_open_ and
// http_header_timeouts_, so those members must be built before server_.
Metrics::Metrics(Store& store, int32_t max_mem_mb, GuardProbes readings)
    : store_(store),
      max_mem_mb_(max_mem_mb),
      readings_(std::move(readings)),
      start_time_seconds_(ReadStartTime()),
      lines_(BuildCounter()
                 .Name("stormtap_lines_read_total")
                 .Help("Non-empty lines read from the input.")
                 .Register(registry_)),
      unrecognised_(BuildCounter()
                        .Name("stormtap_lines_unrecognised_total")
                        .Help("Lines read from the input that are not "
                              "access-log lines in the common or combined "
                              "format.")
                        .Register(registry_)),
      excluded_(BuildCounter()
                    .Name("stormtap_lines_excluded_total")
                    .Help("Recognised lines left out of the buffer by "
                          "-exclude-path, -exclude-ua or -exclude-ip.")
                    .Register(registry_)),
      long_lines_(BuildCounter()
                      .Name("stormtap_long_lines_dropped_total")
                      .Help("Lines dropped for being longer than 65536 bytes.")
                      .Register(registry_)),
      rotations_(BuildCounter()
                     .Name("stormtap_log_rotations_total")
                     .Help("Times the log's path came to name another file, "
                           "which was then opened.")
                     .Register(registry_)),
      truncations_(BuildCounter()
                       .Name("stormtap_log_truncations_total")
                       .Help("Times the log shrank and was read again from its "
                             "start.")
                       .Register(registry_)),
      reopen_failures_(
          BuildCounter()
              .Name("stormtap_log_reopen_failures_total")
              .Help("Attempts to open and follow the log that failed; each "
                    "is tried again.")
              .Register(registry_)),
      site_requests_(BuildCounter()
                         .Name("stormtap_site_requests_total")
                         .Help("Requests of the followed site, from recognised "
                               "lines not excluded, by method and status "
                               "class.")
                         .Register(registry_)),
      site_bytes_(BuildCounter()
                      .Name("stormtap_site_response_bytes_total")
                      .Help("Response bytes of the followed site, from "
                            "recognised lines not excluded, by status class.")
                      .Register(registry_)),
      http_requests_(
          BuildCounter()
              .Name("stormtap_http_requests_total")
              .Help("Requests answered by stormtap's HTTP server, by "
                    "endpoint and status code.")
              .Register(registry_)),
      http_open_(BuildGauge()
                     .Name("stormtap_http_open_connections")
                     .Help("Client connections open now.")
                     .Register(registry_)),
      http_header_timeouts_(
          BuildCounter()
              .Name("stormtap_http_header_timeouts_total")
              .Help("Connections closed because a request's headers did not "
                    "arrive in time.")
              .Register(registry_)),
      trims_(BuildCounter()
                 .Name("stormtap_memory_trims_total")
                 .Help("Times the memory guard handed free heap memory back "
                       "to the operating system.")
                 .Register(registry_)),
      trims_total_(trims_.Add({})),
      server_(std::make_unique<ServerCounters>(*this)) {}

// Defined here, where ServerCounters is a complete type, so the unique_ptr holding it can be
// destroyed.
Metrics::~Metrics() = default;

LogMetrics& Metrics::ForLog(std::string path) {
  // Each input's counters are their own heap object, so the reference handed out stays valid while
  // the vector grows.
  MutexLock lock(&mu_);
  logs_.push_back(
      std::unique_ptr<LogMetrics>(new LogMetrics(*this, std::move(path))));
  return *logs_.back();
}

InputMetrics& Metrics::ForListener(std::string endpoint) {
  MutexLock lock(&mu_);
  listeners_.push_back(std::unique_ptr<InputMetrics>(
      new InputMetrics(*this, std::move(endpoint))));
  return *listeners_.back();
}

ObserversFor Metrics::LogObservers() {
  return [this](const std::string& path) {
    // A log's one LogMetrics serves as both observers of the pair.
    LogMetrics& m = ForLog(path);
    return InputObservers{&m, &m};
  };
}

ObserversFor Metrics::ListenerObservers() {
  return [this](const std::string& endpoint) {
    // A listener has only input counters; the second observer is null.
    return InputObservers{&ForListener(endpoint), nullptr};
  };
}

http::ServerObserver& Metrics::server_observer() { return *server_; }

http::Handler Metrics::CountRequests(http::Handler next,
                                     std::vector<std::string> patterns,
                                     bool fallback) {
  // One set of counters for each pattern, plus a last one for every path that matches none. The
  // vector is never resized, so pointers into it stay valid.
  auto endpoints =
      std::make_shared<std::vector<EndpointCounters>>(patterns.size() + 1);
  for (size_t i = 0; i < patterns.size(); ++i)
    (*endpoints)[i].label = std::move(patterns[i]);
  // The fallback is labelled "/" when static files are served at "/", otherwise "other".
  endpoints->back().label = fallback ? "/" : "other";
  return [this, next = std::move(next), endpoints = std::move(endpoints)](
             const http::Request& req, http::Response& res) {
    // The answer is counted after next has written it, so its final status code is the one
    // counted.
    next(req, res);
    std::string_view path = req.target();
    // The query is cut off and the path compared exactly: "/api/stats?x=1" counts as "/api/stats",
    // "/index.html" goes to the fallback.
    path = path.substr(0, path.find('?'));
    EndpointCounters* e = &endpoints->back();
    for (size_t i = 0; i + 1 < endpoints->size(); ++i) {
      if ((*endpoints)[i].label == path) {
        e = &(*endpoints)[i];
        break;
      }
    }
    const unsigned code = res.result_int();
    auto lookup = [&] {
      return &http_requests_.Add(
          {{"endpoint", e->label}, {"code", std::to_string(code)}});
    };
    // Codes outside 100..599 have no slot and are looked up in the family each time.
    if (code < EndpointCounters::kFirst || code > EndpointCounters::kLast) {
      lookup()->Increment();
      return;
    }
    std::atomic<Counter*>& slot = e->by_code[code - EndpointCounters::kFirst];
    // Acquire here pairs with the release store below. Two requests that both find the slot empty
    // each look up the code and store the same pointer.
    Counter* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) {
      c = lookup();  // the family hands every caller the same counter
      slot.store(c, std::memory_order_release);
    }
    c->Increment();
  };
}

GuardProbes Metrics::CountTrims(GuardProbes probes) {
  // release runs first and each call then counts one trim.
  probes.release = [release = std::move(probes.release), this] {
    release();
    trims_total_.Increment();
  };
  return probes;
}

// ---- the exposition
// ------------------------------------------------------------

std::string Metrics::Exposition() {
  // The registry's families come first, then those read at scrape time.
  std::vector<MetricFamily> families = registry_.Collect();
  const auto add = [&families](MetricFamily f) {
    families.push_back(std::move(f));
  };

  const StoreStats s = store_.Stats();
  add(One("stormtap_store_buffered_connections",
          "Connections held in the buffer now.", MetricType::Gauge,
          s.buffered));
  add(One("stormtap_store_capacity_connections",
          "Connections the buffer can hold (-max-conns).", MetricType::Gauge,
          s.capacity));
  add(One("stormtap_store_added_connections_total",
          "Connections added to the buffer.", MetricType::Counter,
          static_cast<double>(s.total)));
  add(One("stormtap_store_served_connections_total",
          "Connections handed out by /api/connections.", MetricType::Counter,
          static_cast<double>(s.served)));
  add(One("stormtap_store_released_connections_total",
          "Connections freed once every named reader had read them.",
          MetricType::Counter, static_cast<double>(s.released)));
  MetricFamily dropped =
      Snapshot("stormtap_store_dropped_connections_total",
               "Connections dropped unread: by a newer one when the buffer "
               "is full (capacity), or by the memory guard (memory_guard).",
               MetricType::Counter);
  // dropped_total includes the memory guard's drops, so capacity is the difference: a total of 10
  // with 3 dropped_oldest gives capacity 7 and memory_guard 3.
  AddSample(dropped, static_cast<double>(s.dropped_total - s.dropped_oldest),
            {{"cause", "capacity"}});
  AddSample(dropped, static_cast<double>(s.dropped_oldest),
            {{"cause", "memory_guard"}});
  add(std::move(dropped));
  add(One("stormtap_store_readers",
          "Named readers (client=) whose cursor the store keeps.",
          MetricType::Gauge, s.clients));

  add(One("stormtap_heap_bytes", "Heap bytes in use, as the allocator counts.",
          MetricType::Gauge, static_cast<double>(HeapInUse())));
  add(One("stormtap_store_memory_bytes",
          "Heap bytes the store holds; the memory guard compares them with "
          "-max-mem.",
          MetricType::Gauge, static_cast<double>(readings_.store_bytes())));
  add(One("stormtap_heap_limit_bytes",
          "The limit the memory guard holds the store's bytes to (-max-mem); "
          "0: none.",
          MetricType::Gauge, static_cast<double>(HeapLimitBytes(max_mem_mb_))));
  // The host families are left out, not written as zero, when the host reading fails.
  if (const absl::StatusOr<HostMemory> hm = readings_.host(); hm.ok()) {
    add(One("stormtap_host_memory_available_bytes",
            "The host's available memory (MemAvailable).", MetricType::Gauge,
            static_cast<double>(hm->available)));
    add(One("stormtap_host_memory_total_bytes", "The host's memory (MemTotal).",
            MetricType::Gauge, static_cast<double>(hm->total)));
  }

  // The process families are written only when the process figures can be read at this scrape.
  if (const absl::StatusOr<ProcessStats> ps = ReadProcessStats(); ps.ok()) {
    add(One("process_cpu_seconds_total",
            "CPU time the process has used, user and system, in seconds.",
            MetricType::Counter, ps->cpu_seconds));
    add(One("process_open_fds", "File descriptors the process has open.",
            MetricType::Gauge, static_cast<double>(ps->open_fds)));
    add(One("process_max_fds",
            "File descriptors the process may open (its soft limit).",
            MetricType::Gauge, static_cast<double>(ps->max_fds)));
    add(One("process_virtual_memory_bytes",
            "The process's virtual memory size.", MetricType::Gauge,
            static_cast<double>(ps->virtual_bytes)));
    add(One("process_resident_memory_bytes",
            "The process's memory resident in RAM.", MetricType::Gauge,
            static_cast<double>(ps->resident_bytes)));
  }
  // Left out when the start time could not be read at construction.
  if (start_time_seconds_ > 0) {
    add(One("process_start_time_seconds",
            "When the process started, in seconds since the Unix epoch.",
            MetricType::Gauge, start_time_seconds_));
  }

  // While bus_ is null no NATS family is written; connected is 1 while the bus reports a server
  // name.
  if (const BusView* bus = bus_.load(std::memory_order_acquire);
      bus != nullptr) {
    const BusStats b = bus->Stats();
    add(One("stormtap_nats_connected",
            "1 while connected to a NATS server (-nats), else 0.",
            MetricType::Gauge, b.server.empty() ? 0 : 1));
    add(One("stormtap_nats_reconnects_total",
            "Connections to a NATS server after the first.",
            MetricType::Counter, static_cast<double>(b.reconnects)));
    // The publishing and consuming families appear only for the roles the bus has.
    if (bus->publishing()) {
      add(One("stormtap_nats_published_total",
              "Lines published and acknowledged by the stream.",
              MetricType::Counter, static_cast<double>(b.published)));
      add(One("stormtap_nats_retried_total",
              "Lines of files published again after a failed "
              "acknowledgement.",
              MetricType::Counter, static_cast<double>(b.retried)));
      add(One("stormtap_nats_lost_total",
              "Lines of inputs that cannot wait (standard input, syslog) "
              "dropped while the bus was unreachable or full.",
              MetricType::Counter, static_cast<double>(b.lost)));
      add(One("stormtap_nats_in_flight",
              "Publishes waiting for their acknowledgement.", MetricType::Gauge,
              static_cast<double>(b.in_flight)));
    }
    if (bus->consuming()) {
      add(One("stormtap_nats_delivered_total",
              "Messages received from the stream (-nats-consume).",
              MetricType::Counter, static_cast<double>(b.delivered)));
      add(One("stormtap_nats_redelivered_total",
              "Messages received from the stream more than once.",
              MetricType::Counter, static_cast<double>(b.redelivered)));
      add(One("stormtap_nats_lines_total",
              "Lines of the messages received, handed over.",
              MetricType::Counter, static_cast<double>(b.lines)));
      add(One("stormtap_nats_skipped_total",
              "Messages larger than 1 MiB and lines longer than 64 KiB "
              "received and left out.",
              MetricType::Counter, static_cast<double>(b.skipped)));
      add(One("stormtap_nats_pending_messages",
              "Messages of the stream not yet delivered to this consumer.",
              MetricType::Gauge, static_cast<double>(b.pending)));
    }
  }

  MetricFamily build =
      Snapshot("stormtap_build_info",
               "The running version of stormtap; always 1.", MetricType::Gauge);
  // The version is carried in the label; the value is always 1.
  AddSample(build, 1, {{"version", kVersion}});
  add(std::move(build));

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

void Metrics::Serve(const http::Request&, http::Response& res) {
  res.result(http::bhttp::status::ok);
  res.set(http::bhttp::field::content_type, kMetricsContentType);
  res.set(http::bhttp::field::cache_control, "no-store");
  // The exposition is built anew for each request, and the answer is marked not to be stored by
  // caches.
  res.body() = Exposition();
}

}  // namespace stormtap
