// stormtap's entry: reads the command line, builds the store, starts the log
// followers and the memory guard, serves HTTP until the first SIGINT or
// SIGTERM, then stops in order and ends the process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
#include "api/api.h"
#include "base/log.h"
#include "base/version.h"
#include "base/wait.h"
#include "config/flags.h"
#include "guard/guard.h"
#include "guard/memory.h"
#include "http/server.h"
#include "ingest/follower.h"
#include "ingest/handoff.h"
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
  const FlagsOutcome flags =
      ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (flags.exit) {
    std::fwrite(flags.out.data(), 1, flags.out.size(), stdout);
    std::fwrite(flags.err.data(), 1, flags.err.size(), stderr);
    EndProcess(flags.status);
  }
  const Config& cfg = flags.config;

  absl::StatusOr<std::unique_ptr<Store>> made_store =
      NewStore(cfg.max_conns, cfg.client_ttl, cfg.max_clients);
  if (!made_store.ok()) {
    EndForError(absl::ResourceExhaustedError(absl::StrFormat(
        "no se puede reservar memoria para %d conexiones (-max-conns)",
        cfg.max_conns)));
  }
  std::unique_ptr<Store> store = *std::move(made_store);

  // SIGINT and SIGTERM are blocked in every thread (all start after this)
  // and taken by one watcher: the first fires the stop token, later ones are
  // swallowed so that a second Ctrl-C cannot cut the shutdown short.
  std::stop_source stop_source;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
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

  std::vector<std::jthread> followers;
  followers.reserve(cfg.logs.size());
  for (const std::string& path : cfg.logs) {
    followers.emplace_back([stop, path, from_start = cfg.from_start,
                            poll = cfg.poll,
                            on_line = MakeOnLine(*store, unparsed_lines)] {
      Tail(stop, path, from_start, poll, on_line);
    });
  }

  std::jthread guard([stop, &store, cfg] { MemoryGuard(stop, *store, cfg); });

  const std::string listen_addr = absl::StrFormat("%s:%d", cfg.addr, cfg.port);
  http::Server server(listen_addr, Routes(*store, cfg), 10s);

  std::jthread shutdown_task([stop, &server] {
    WaitForStop(stop);
    server.Shutdown(std::chrono::steady_clock::now() + 5s);
  });

  Log("stormtap %s escuchando en http://%s  logs=%s  max-conns=%d  "
      "max-mem=%dMB  min-free=%s%%",
      kVersion, DisplayAddr(cfg), ListText(cfg.logs), cfg.max_conns,
      cfg.max_mem_mb, WholeNumber(cfg.min_free));

  if (absl::Status served = server.Run(); !served.ok()) EndForError(served);

  // The server only stops serving when the shutdown task asked it to.
  if (stop.stop_requested()) shutdown_task.join();
  LogLine("detenido");
  EndProcess(0);
}

}  // namespace
}  // namespace stormtap

int main(int argc, char** argv) { stormtap::Run(argc, argv); }
