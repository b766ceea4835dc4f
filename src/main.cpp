// stormtap's entry: reads the command line, builds the store, starts the log
// followers and the memory guard, serves HTTP until the first SIGINT, SIGTERM
// or SIGHUP, then stops in order and ends the process.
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
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "api/api.h"
#include "api/json.h"
#include "api/metrics.h"
#include "api/syslog_json.h"
#include "base/log.h"
#include "base/version.h"
#include "base/wait.h"
#include "config/flags.h"
#include "guard/guard.h"
#include "guard/memory.h"
#include "http/server.h"
#include "ingest/exclusions.h"
#include "ingest/follower.h"
#include "ingest/geoip.h"
#include "ingest/handoff.h"
#include "ingest/replay.h"
#include "ingest/stdin_reader.h"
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

// Reads the command line, serves until the first stop signal, then stops in
// order and ends the process: status 2 for a command line that does not run
// (0 for -h and -version), 1 for a start-up failure, 0 after a stop. It never
// returns, so nothing it built is destroyed while a task may still use it.
[[noreturn]] void Run(int argc, char** argv) {
  // A write to a closed pipe or socket (a client gone, standard error read
  // by a program that ended) fails with EPIPE instead of ending the process;
  // the user signals have no meaning here.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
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
  // Options after a stray argument would be dropped without a word: say so
  // before anything else is logged.
  if (!flags.ignored.empty()) LogLine(IgnoredArgsLine(flags.ignored));

  absl::StatusOr<std::unique_ptr<Store>> made_store =
      NewStore(cfg.max_conns, cfg.client_ttl, cfg.max_clients);
  if (!made_store.ok()) {
    EndForError(absl::ResourceExhaustedError(absl::StrFormat(
        "no se puede reservar memoria para %d conexiones (-max-conns)",
        cfg.max_conns)));
  }
  std::unique_ptr<Store> store = *std::move(made_store);

  std::unique_ptr<GeoLocator> geo;
  if (!cfg.geoip.empty()) {
    absl::StatusOr<std::unique_ptr<GeoLocator>> opened =
        GeoLocator::Open(cfg.geoip);
    if (!opened.ok()) EndForError(opened.status());
    geo = *std::move(opened);
    Log("[geoip] %s: %s", cfg.geoip, geo->Description());
  }

  // SIGINT, SIGTERM and SIGHUP (a closed terminal) are blocked in every
  // thread (all start after this) and taken by one watcher: the first fires
  // the stop token, later ones are swallowed so that a second Ctrl-C cannot
  // cut the shutdown short.
  std::stop_source stop_source;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::jthread signal_watcher([stop_source, stop_signals]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&stop_signals, &sig) == 0) stop_source.request_stop();
    }
  });
  const std::stop_token stop = stop_source.get_token();

  if (cfg.max_mem_mb > 0)
    SetSoftHeapLimit(static_cast<uint64_t>(cfg.max_mem_mb) * 1048576);

  std::atomic<uint64_t> unparsed_lines{0};

  // What the hand-off applies beyond storing: exclusions and the replay
  // clock, each only when its options are set.
  HandoffRules rules;
  rules.stop = stop;
  rules.geo = geo.get();
  rules.anonymize_ip = cfg.anonymize_ip;
  std::atomic<uint64_t> excluded_lines{0};
  std::unique_ptr<Exclusions> exclusions;
  const bool excluding = !cfg.exclude_path.empty() || !cfg.exclude_ua.empty() ||
                         !cfg.exclude_ip.empty();
  if (excluding) {
    absl::StatusOr<std::unique_ptr<Exclusions>> made =
        Exclusions::Make(cfg.exclude_path, cfg.exclude_ua, cfg.exclude_ip);
    if (!made.ok()) EndForError(made.status());  // checked while parsing
    exclusions = *std::move(made);
    rules.exclusions = exclusions.get();
    rules.excluded = &excluded_lines;
  }
  std::unique_ptr<ReplayClock> replay;
  if (cfg.replay_speed > 0) {
    replay = std::make_unique<ReplayClock>(cfg.replay_speed);
    rules.replay = replay.get();
  }
  // The syslog listeners are opened after the start-up line, like the HTTP
  // listener; /api/stats reads them only once the server serves, after they
  // are all open.
  std::vector<std::unique_ptr<SyslogListener>> syslog;
  std::vector<StatsMember> extra_stats;
  if (geo) {
    extra_stats.push_back([g = geo.get()](std::string& out) {
      AppendGeoStatsMember(out, g->Stats());
    });
  }
  if (!cfg.syslog.empty()) {
    extra_stats.push_back([&syslog](std::string& out) {
      std::vector<SyslogListenerStats> listeners;
      listeners.reserve(syslog.size());
      for (const auto& l : syslog) listeners.push_back(l->Stats());
      AppendSyslogMember(out, listeners);
    });
  }
  if (replay) {
    extra_stats.push_back([clock = replay.get()](std::string& out) {
      AppendReplayMember(out, *clock);
    });
  }
  if (excluding) {
    extra_stats.push_back([&excluded_lines](std::string& out) {
      out += "\"excluded\":";
      AppendUint(out, excluded_lines.load(std::memory_order_relaxed));
    });
  }

  // -metrics: the parts below get their observers from it; without it they
  // get none.
  std::unique_ptr<Metrics> metrics;
  if (cfg.metrics) metrics = std::make_unique<Metrics>(*store, cfg.max_mem_mb);

  std::vector<std::jthread> followers;
  followers.reserve(cfg.logs.size());
  bool reading_stdin = false;
  for (const std::string& path : cfg.logs) {
    if (path == kStdinLog) {
      // Standard input is read once, however often "-" is listed.
      if (!reading_stdin) {
        reading_stdin = true;
        rules.observer = metrics ? &metrics->ForLog(path) : nullptr;
        Handoff handoff = MakeHandoff(*store, unparsed_lines, rules);
        followers.emplace_back([stop, handoff = std::move(handoff)] {
          ReadStdin(stop, STDIN_FILENO, handoff.on_line, handoff.at_end);
        });
      }
      continue;
    }
    LogMetrics* observer = metrics ? &metrics->ForLog(path) : nullptr;
    rules.observer = observer;  // MakeHandoff keeps a copy of the rules
    Handoff handoff = MakeHandoff(*store, unparsed_lines, rules);
    followers.emplace_back([stop, path, from_start = cfg.from_start,
                            poll = cfg.poll, handoff = std::move(handoff),
                            observer] {
      TailOptions options;
      options.at_end = handoff.at_end;
      options.observer = observer;
      Tail(stop, path, from_start, poll, handoff.on_line, options);
    });
  }
  // The observers above each belong to one follower.
  rules.observer = nullptr;

  std::jthread geo_watch;
  if (geo) geo_watch = std::jthread([stop, &geo] { geo->Watch(stop); });

  // The guard weighs what the store holds, so HTTP traffic can never make it
  // drop connections.
  GuardProbes probes = SystemProbes([&store] { return store->MemoryBytes(); });
  if (metrics) probes = metrics->CountTrims(std::move(probes));
  std::jthread guard([stop, &store, cfg, probes = std::move(probes)] {
    MemoryGuardWith(stop, *store, cfg, probes, 1s);
  });

  const std::string listen_addr = absl::StrFormat("%s:%d", cfg.addr, cfg.port);
  // Every phase of a connection has its deadline, open connections are
  // capped below the descriptor limit and answers share a memory budget;
  // the defaults suit a dashboard's traffic.
  const http::Server::Limits http_limits;
  http::Server server(
      listen_addr, Routes(*store, cfg, std::move(extra_stats), metrics.get()),
      http_limits, 0, metrics ? &metrics->server_observer() : nullptr);

  std::jthread shutdown_task([stop, &server] {
    WaitForStop(stop);
    server.Shutdown(std::chrono::steady_clock::now() + 5s);
  });

  std::string started = absl::StrFormat(
      "stormtap %s escuchando en http://%s  logs=%s  max-conns=%d  "
      "max-mem=%dMB  min-free=%s%%",
      kVersion, DisplayAddr(cfg), ListText(cfg.logs), cfg.max_conns,
      cfg.max_mem_mb, WholeNumber(cfg.min_free));
  if (!cfg.syslog.empty()) {
    std::vector<std::string> endpoints;
    for (const SyslogEndpoint& ep : cfg.syslog)
      endpoints.push_back(SyslogEndpointText(ep));
    absl::StrAppend(&started, "  syslog=", ListText(endpoints));
  }
  LogLine(started);

  if (!cfg.syslog.empty()) {
    SyslogLimits limits;
    limits.max_message = LineReader::kSize;  // a line of a followed file
    limits.max_connections = std::max(cfg.syslog_max_conns, 1);
    limits.idle = cfg.syslog_idle;
    const SyslogSink sink = MakeHostHandoff(*store, unparsed_lines, rules);
    for (const SyslogEndpoint& ep : cfg.syslog) {
      absl::StatusOr<std::unique_ptr<SyslogListener>> l =
          SyslogListener::Open(ep, limits, sink);
      if (!l.ok()) EndForError(l.status());
      syslog.push_back(*std::move(l));
    }
    for (const auto& l : syslog) l->Start(stop);
  }

  if (absl::Status served = server.Run(); !served.ok()) EndForError(served);

  // The server only stops serving when the shutdown task asked it to.
  if (stop.stop_requested()) shutdown_task.join();
  LogLine("detenido");
  EndProcess(0);
}

}  // namespace
}  // namespace stormtap

int main(int argc, char** argv) { stormtap::Run(argc, argv); }
