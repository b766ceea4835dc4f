// stormtap's entry: reads the command line, builds the store, starts the log
// followers and the memory guard, serves HTTP or HTTPS until the first SIGINT
// or SIGTERM (SIGHUP reloads the certificate pair, the access tokens and the
// geolocation files), then stops in order and ends the process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "api/api.h"
#include "api/metrics.h"
#include "api/stats.h"
#include "base/log.h"
#include "base/version.h"
#include "base/wait.h"
#include "bus/nats_bus.h"
#include "bus/nats_message.h"
#include "config/flags.h"
#include "guard/guard.h"
#include "guard/memory.h"
#include "http/auth.h"
#include "http/server.h"
#include "http/tls.h"
#include "ingest/exclusions.h"
#include "ingest/follower.h"
#include "ingest/geoip.h"
#include "ingest/handoff.h"
#include "ingest/inputs.h"
#include "ingest/log_format.h"
#include "ingest/replay.h"
#include "ingest/syslog_listener.h"
#include "store/store.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;

// The address as the start-up line shows it: "localhost" for every interface.
std::string DisplayAddr(const Config& cfg) {
  return absl::StrFormat("%s:%d", cfg.addr.empty() ? "localhost" : cfg.addr,
                         cfg.port);
}

// A list of texts in its natural form: "[a.log b.log]".
std::string ListText(const std::vector<std::string>& v) {
  return absl::StrCat("[", absl::StrJoin(v, " "), "]");
}

// A number with no decimals; infinities and NaN spelled "+Inf", "-Inf", "NaN".
std::string WholeNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return absl::StrFormat("%.0f", d);
}

// Ends the process now: nothing is destroyed, tasks still running are
// abandoned with the store and the log intact under them.
[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// Ends the process for a failure at start-up: its message on the log,
// status 1.
[[noreturn]] void EndForError(const absl::Status& status) {
  LogLine(std::string(status.message()));
  EndProcess(1);
}

// Unwanted signals: a write to a closed pipe or socket (a client gone,
// standard error read by a program that ended) fails with EPIPE instead of
// ending the process; the user signals have no meaning here.
void IgnoreSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
}

// What SIGHUP reads again; each part null when its option is not set.
struct Reloadable {
  http::TlsCredentials* tls = nullptr;
  http::AccessGate* gate = nullptr;
  GeoLocator* geo = nullptr;
};

// SIGHUP: reads the certificate pair, the token file and the geolocation
// files again and logs one line saying what was reloaded and what was
// refused (a refused part keeps what it had).
void Reload(const Reloadable& r) {
  std::vector<std::string> done;
  std::vector<std::string> refused;
  if (r.tls != nullptr) {
    if (absl::Status st = r.tls->Reload(); st.ok()) {
      done.push_back(absl::StrCat("certificado ", r.tls->cert_path()));
    } else {
      refused.push_back(std::string(st.message()));
    }
  }
  if (r.gate != nullptr) {
    if (absl::Status st = r.gate->Reload(); st.ok()) {
      done.push_back(absl::StrFormat("tokens %s (%d)", r.gate->path(),
                                     r.gate->reader_count()));
    } else {
      refused.push_back(std::string(st.message()));
    }
  }
  if (r.geo != nullptr) {
    // Read on the geolocation watcher's thread; nothing once it has ended.
    if (const auto outcome = r.geo->Reload()) {
      const std::vector<std::string> paths = r.geo->paths();
      for (size_t i = 0; i < outcome->size(); ++i) {
        const absl::StatusOr<std::string>& file = (*outcome)[i];
        if (file.ok()) {
          done.push_back(absl::StrFormat("geoip %s (%s)", paths[i], *file));
        } else {
          refused.push_back(std::string(file.status().message()));
        }
      }
    }
  }
  if (done.empty() && refused.empty()) {
    LogLine("SIGHUP: nada que recargar");
    return;
  }
  std::string line = "SIGHUP: recargado: ";
  line += done.empty() ? "nada" : absl::StrJoin(done, ", ");
  if (!refused.empty())
    absl::StrAppend(&line, "; rechazado, se mantiene el anterior: ",
                    absl::StrJoin(refused, "; "));
  LogLine(line);
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread (call this before
// any starts) and taken by the watcher returned: the first SIGINT or SIGTERM
// fires `stop`, later ones are swallowed so that a second Ctrl-C cannot cut
// the shutdown short; each SIGHUP reloads what `reload` names.
std::jthread WatchSignals(std::stop_source stop, Reloadable reload) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return std::jthread([stop, signals, reload]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGHUP) {
        Reload(reload);
      } else {
        stop.request_stop();
      }
    }
  });
}

// How often the certificate files are looked at for a renewal.
constexpr std::chrono::minutes kCertificateCheck{1};

// -geoip: the opened databases, each logged; null without the option.
std::unique_ptr<GeoLocator> OpenGeo(const Config& cfg) {
  const std::vector<std::string> paths = SplitGeoPaths(cfg.geoip);
  if (paths.empty()) return nullptr;
  absl::StatusOr<std::unique_ptr<GeoLocator>> opened = GeoLocator::Open(paths);
  if (!opened.ok()) EndForError(opened.status());
  for (size_t i = 0; i < paths.size(); ++i)
    Log("[geoip] %s: %s", paths[i], (*opened)->Description(i));
  return *std::move(opened);
}

// Ends the process for a command line that cannot run: its message on
// standard error, status 2.
[[noreturn]] void EndForUsage(std::string_view message) {
  std::fprintf(stderr, "error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  EndProcess(2);
}

// The formats the logs are written in, compiled once: -log-format (null for
// combined, which the classic scanner reads) and each log's own.
struct LogFormats {
  std::shared_ptr<const LogFormat> shared;
  std::vector<std::shared_ptr<const LogFormat>> per_log;
  std::vector<const LogFormat*> per_log_pointers;
};

// Compiles the formats; one that cannot be used, or a compressed log that
// would be followed live, ends the process with status 2.
void CompileLogFormats(const Config& cfg, LogFormats& formats) {
  auto compile = [&cfg](std::string_view text) {
    absl::StatusOr<std::shared_ptr<const LogFormat>> f =
        LogFormat::Compile(text, cfg.log_json_fields);
    if (!f.ok()) EndForUsage(std::string(f.status().message()));
    return *std::move(f);
  };
  if (cfg.log_format != kCombinedFormat || !cfg.log_json_fields.empty())
    formats.shared = compile(cfg.log_format);
  for (size_t i = 0; i < cfg.logs.size(); ++i) {
    const std::string& format =
        i < cfg.log_formats.size() ? cfg.log_formats[i] : std::string();
    formats.per_log.push_back(format.empty() ? nullptr : compile(format));
    formats.per_log_pointers.push_back(formats.per_log.back().get());
    if (!cfg.from_start && cfg.logs[i].ends_with(".gz")) {
      EndForUsage(absl::StrCat(
          "-log ", cfg.logs[i],
          ": un log comprimido no crece y no se puede seguir en vivo; léalo "
          "entero con -from-start o -replay"));
    }
  }
}

// What every input's hand-off shares: the rules beyond storing (exclusions
// and the replay clock, each only when its options are set) and the counts.
struct Handoffs {
  HandoffRules rules;
  std::unique_ptr<Exclusions> exclusions;
  std::unique_ptr<ReplayClock> replay;
  std::atomic<uint64_t> unparsed_lines{0};
  std::atomic<uint64_t> excluded_lines{0};
};

void SetUpHandoffs(const Config& cfg, std::stop_token stop, GeoLocator* geo,
                   Handoffs& h) {
  h.rules.stop = stop;
  h.rules.geo = geo;
  h.rules.anonymize_ip = cfg.anonymize_ip;
  if (!cfg.exclude_path.empty() || !cfg.exclude_ua.empty() ||
      !cfg.exclude_ip.empty()) {
    absl::StatusOr<std::unique_ptr<Exclusions>> made =
        Exclusions::Make(cfg.exclude_path, cfg.exclude_ua, cfg.exclude_ip);
    if (!made.ok()) EndForError(made.status());  // checked while parsing
    h.exclusions = *std::move(made);
    h.rules.exclusions = h.exclusions.get();
    h.rules.excluded = &h.excluded_lines;
  }
  if (cfg.replay_speed > 0) {
    h.replay = std::make_unique<ReplayClock>(cfg.replay_speed);
    h.rules.replay = h.replay.get();
  }
}

// The start-up line: version, address, logs, limits and syslog endpoints.
std::string StartedLine(const Config& cfg) {
  std::string started = absl::StrFormat(
      "stormtap %s escuchando en %s://%s  logs=%s  max-conns=%d  "
      "max-mem=%dMB  min-free=%s%%",
      kVersion, cfg.tls_cert.empty() ? "http" : "https", DisplayAddr(cfg),
      ListText(cfg.logs), cfg.max_conns, cfg.max_mem_mb,
      WholeNumber(cfg.min_free));
  if (!cfg.syslog.empty()) {
    std::vector<std::string> endpoints;
    for (const SyslogEndpoint& ep : cfg.syslog)
      endpoints.push_back(SyslogEndpointText(ep));
    absl::StrAppend(&started, "  syslog=", ListText(endpoints));
  }
  if (!cfg.nats.empty()) {
    std::vector<std::string> servers;
    for (const std::string& url : cfg.nats)
      servers.push_back(UrlForDisplay(url));
    absl::StrAppend(&started, "  nats=", ListText(servers));
    if (!cfg.nats_publish.empty())
      absl::StrAppend(&started, "  publica=", cfg.nats_publish,
                      cfg.nats_publish_only ? " (solo publica)" : "");
    if (!cfg.nats_consume.empty())
      absl::StrAppend(&started, "  lee=", cfg.nats_consume);
  }
  return started;
}

SyslogLimits SyslogLimitsOf(const Config& cfg) {
  SyslogLimits limits;
  limits.max_message = LineReader::kSize;  // a line of a followed file
  limits.max_connections = std::max(cfg.syslog_max_conns, 1);
  limits.idle = cfg.syslog_idle;
  return limits;
}

// -nats: the connection to the bus; null without the option. Settings the
// client refuses end the process.
std::unique_ptr<NatsBus> ConnectBus(const Config& cfg) {
  if (cfg.nats.empty()) return nullptr;
  NatsSettings s;
  s.servers = cfg.nats;
  s.creds = cfg.nats_creds;
  s.subject = cfg.nats_publish;
  s.window = cfg.nats_window;
  s.stream = cfg.nats_consume;
  s.filter = cfg.nats_filter;
  s.durable = cfg.nats_durable;
  s.from_start = cfg.from_start;
  s.since = cfg.nats_since;
  absl::StatusOr<std::unique_ptr<NatsBus>> bus = NatsBus::Connect(s);
  if (!bus.ok()) EndForError(bus.status());
  return *std::move(bus);
}

// Reads the command line, serves until the first stop signal, then stops in
// order and ends the process: status 2 for a command line that does not run
// (0 for -h and -version), 1 for a start-up failure, 0 after a stop. It never
// returns, so nothing it built is destroyed while a task may still use it.
[[noreturn]] void Run(int argc, char** argv) {
  IgnoreSignals();
  // The distribution's Abseil checks the order of every lock taken against a
  // graph of all locks seen, at a cost on each lock and unlock; the unit tests
  // keep that check, the server does not pay for it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  const FlagsOutcome flags =
      ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.exit) {
    std::fwrite(flags.out.data(), 1, flags.out.size(), stdout);
    std::fwrite(flags.err.data(), 1, flags.err.size(), stderr);
    EndProcess(flags.status);
  }
  const Config& cfg = flags.config;
  LogFormats formats;
  CompileLogFormats(cfg, formats);
  // Options after a stray argument would be dropped without a word: say so
  // before anything else is logged.
  if (!flags.ignored.empty()) LogLine(IgnoredArgsLine(flags.ignored));

  absl::StatusOr<std::unique_ptr<Store>> made_store =
      NewStore(cfg.max_conns, cfg.client_ttl, cfg.max_clients);
  if (!made_store.ok()) EndForError(made_store.status());
  std::unique_ptr<Store> store = *std::move(made_store);

  std::unique_ptr<GeoLocator> geo = OpenGeo(cfg);

  // -tls-cert and -tls-key, -auth-file: read once here, again at each
  // SIGHUP.
  std::unique_ptr<http::TlsCredentials> tls;
  if (!cfg.tls_cert.empty()) {
    absl::StatusOr<std::unique_ptr<http::TlsCredentials>> loaded =
        http::TlsCredentials::Load(cfg.tls_cert, cfg.tls_key);
    if (!loaded.ok()) EndForError(loaded.status());
    tls = *std::move(loaded);
  }
  std::unique_ptr<http::AccessGate> gate;
  if (!cfg.auth_file.empty()) {
    // With -public, a reader without a token gets the public view.
    http::AccessGate::Options options;
    options.public_without_token = cfg.public_view;
    options.cors = cfg.cors;
    absl::StatusOr<std::unique_ptr<http::AccessGate>> loaded =
        http::AccessGate::Load(cfg.auth_file, std::move(options));
    if (!loaded.ok()) {
      LogLine(std::string(loaded.status().message()));
      EndProcess(2);
    }
    gate = *std::move(loaded);
  }

  std::stop_source stop_source;
  std::jthread signal_watcher =
      WatchSignals(stop_source, Reloadable{tls.get(), gate.get(), geo.get()});
  const std::stop_token stop = stop_source.get_token();

  if (cfg.max_mem_mb > 0) SetSoftHeapLimit(HeapLimitBytes(cfg.max_mem_mb));

  Handoffs handoffs;
  SetUpHandoffs(cfg, stop, geo.get(), handoffs);
  handoffs.rules.format = formats.shared.get();

  // -metrics: the parts below get their observers from it; without it they
  // get none.
  std::unique_ptr<Metrics> metrics;
  if (cfg.metrics) metrics = std::make_unique<Metrics>(*store, cfg.max_mem_mb);

  std::unique_ptr<NatsBus> bus = ConnectBus(cfg);
  PublishSettings publish;
  if (bus) {
    publish.publisher_for = bus->Publishers(stop);
    publish.only = cfg.nats_publish_only;
    if (metrics) metrics->WatchBus(bus.get());
  }

  // What each input is doing, for /api/stats and /readyz.
  InputStates inputs;
  std::vector<std::jthread> followers = StartFollowers(
      stop, cfg.logs,
      FollowSettings{cfg.from_start, cfg.poll, formats.per_log_pointers},
      *store, handoffs.unparsed_lines, handoffs.rules,
      metrics ? metrics->LogObservers() : nullptr, &inputs, publish);

  // -nats-consume: the stream read as one more input, its messages handed
  // over as syslog messages are, with the host of their origin.
  std::jthread consumer;
  if (bus && bus->consuming()) {
    const std::string name = absl::StrCat("nats://", cfg.nats_consume);
    HandoffRules own = handoffs.rules;
    if (metrics) own.observer = metrics->LogObservers()(name).lines;
    InputState& state = inputs.Add(InputKind::kBus, name, InputPhase::kWaiting);
    state.set_next(own.observer);
    own.observer = &state;
    consumer = std::jthread(
        [stop, &bus, &state,
         sink = MakeHostHandoff(*store, handoffs.unparsed_lines, own)] {
          bus->Consume(stop, sink, &state);
        });
  }

  std::jthread geo_watch;
  if (geo) geo_watch = std::jthread([stop, &geo] { geo->Watch(stop); });
  std::jthread tls_watch;
  if (tls) {
    tls_watch =
        std::jthread([stop, &tls] { tls->Watch(stop, kCertificateCheck); });
  }

  // The guard weighs what the store holds, so HTTP traffic can never make it
  // drop connections.
  GuardProbes probes = SystemProbes([&store] { return store->MemoryBytes(); });
  if (metrics) probes = metrics->CountTrims(std::move(probes));
  std::jthread guard =
      StartMemoryGuard(stop, *store, GuardLimits{cfg.max_mem_mb, cfg.min_free},
                       std::move(probes));

  // The syslog listeners are opened after the start-up line, like the HTTP
  // listener; /api/stats reads them only once the server serves, after they
  // are all open.
  std::vector<std::unique_ptr<SyslogListener>> syslog;
  StatsSources stats;
  stats.geo = geo.get();
  if (!cfg.syslog.empty()) stats.syslog = &syslog;
  stats.replay = handoffs.replay.get();
  stats.excluded = handoffs.rules.excluded;
  stats.inputs = &inputs;
  stats.bus = bus.get();

  const std::string listen_addr = absl::StrFormat("%s:%d", cfg.addr, cfg.port);
  // Every phase of a connection has its deadline, open connections are
  // capped below the descriptor limit and answers share a memory budget;
  // the defaults suit a dashboard's traffic.
  http::Server::Limits http_limits;
  http_limits.handshake = cfg.tls_handshake;
  http::Server server(listen_addr, Routes(*store, cfg, stats, metrics.get()),
                      http_limits, 0,
                      metrics ? &metrics->server_observer() : nullptr);
  if (tls) server.UseTls(tls.get());
  if (gate) server.UseAccessGate(gate.get());

  std::jthread shutdown_task([stop, &server] {
    WaitForStop(stop);
    server.Shutdown(std::chrono::steady_clock::now() + 5s);
  });

  LogLine(StartedLine(cfg));

  if (!cfg.syslog.empty()) {
    absl::StatusOr<std::vector<std::unique_ptr<SyslogListener>>> started =
        StartSyslogListeners(stop, cfg.syslog, SyslogLimitsOf(cfg), *store,
                             handoffs.unparsed_lines, handoffs.rules,
                             metrics ? metrics->ListenerObservers() : nullptr,
                             &inputs, publish);
    if (!started.ok()) EndForError(started.status());
    syslog = *std::move(started);
  }

  if (absl::Status served = server.Run(); !served.ok()) EndForError(served);

  // The server only stops serving when the shutdown task asked it to.
  if (stop.stop_requested()) shutdown_task.join();
  // The consumer acknowledges its last batch; what was published waits a
  // little for its acknowledgements.
  if (consumer.joinable()) consumer.join();
  if (bus) bus->Flush(2s);
  LogLine("detenido");
  EndProcess(0);
}

}  // namespace
}  // namespace stormtap

int main(int argc, char** argv) { stormtap::Run(argc, argv); }
