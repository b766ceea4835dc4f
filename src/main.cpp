// stormtap's entry: reads the command line, builds the store, starts the log
// followers and the memory guard, serves HTTP until the first SIGINT or
// SIGTERM, then stops in order and ends the process.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "config/flags.h"
#include "guard/guard.h"
#include "http/server.h"
#include "base/log.h"
#include "guard/memory.h"
#include "ingest/access_line.h"
#include "store/store.h"
#include "ingest/follower.h"
#include "base/version.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;

// The address as the start-up line shows it: "localhost" for every interface.
std::string displayAddr(const config& cfg) {
  return sformat("%s:%d", cfg.addr.empty() ? "localhost" : cfg.addr.c_str(), cfg.port);
}

// A list of texts in its natural form: "[a.log b.log]".
std::string listText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ' ';
    s += v[i];
  }
  s += ']';
  return s;
}

// A number with no decimals; infinities and NaN spelled "+Inf", "-Inf", "NaN".
std::string wholeNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return sformat("%.0f", d);
}

// Ends the process now: nothing is destroyed, tasks still running are
// abandoned with the store and the log intact under them.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

int run(int argc, char** argv) {
  const config cfg = parseFlags(argc, argv);

  std::unique_ptr<Store> store = NewStore(cfg.maxConns, cfg.clientTTL, cfg.maxClient);
  if (!store) {
    logf("no se puede reservar memoria para %d conexiones (-max-conns)", cfg.maxConns);
    endProcess(1);
  }

  // SIGINT and SIGTERM are blocked in every thread (all start after this)
  // and taken by one watcher: the first fires the stop token, later ones are
  // swallowed so that a second Ctrl-C cannot cut the shutdown short.
  std::stop_source stopSource;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::jthread signalWatcher([stopSource, stopSignals]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) == 0) stopSource.request_stop();
    }
  });
  const std::stop_token stop = stopSource.get_token();

  if (cfg.maxMemMB > 0) setSoftHeapLimit(static_cast<uint64_t>(cfg.maxMemMB) * 1048576);

  std::atomic<uint64_t> unparsedLines{0};

  std::vector<std::jthread> followers;
  followers.reserve(cfg.logs.size());
  for (const std::string& path : cfg.logs) {
    followers.emplace_back([stop, path, fromStart = cfg.fromStart, poll = cfg.poll,
                            onLine = makeOnLine(*store, unparsedLines)] { Tail(stop, path, fromStart, poll, onLine); });
  }

  std::jthread guard([stop, &store, cfg] { memoryGuard(stop, *store, cfg); });

  const std::string listenAddr = sformat("%s:%d", cfg.addr.c_str(), cfg.port);
  http::Server server(listenAddr, routes(*store, cfg), 10s);

  std::jthread shutdownTask([stop, &server] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, stop, [] { return false; });
    server.shutdown(std::chrono::steady_clock::now() + 5s);
  });

  logf("stormtap %s escuchando en http://%s  logs=%s  max-conns=%d  max-mem=%dMB  min-free=%s%%", version,
       displayAddr(cfg).c_str(), listText(cfg.logs).c_str(), cfg.maxConns, cfg.maxMemMB,
       wholeNumber(cfg.minFree).c_str());

  if (std::optional<std::string> err = server.run()) {
    logLine(*err);
    endProcess(1);
  }

  // The server only stops serving when the shutdown task asked it to.
  if (stop.stop_requested()) shutdownTask.join();
  logLine("detenido");
  endProcess(0);
}

}  // namespace
}  // namespace stormtap

int main(int argc, char** argv) { stormtap::run(argc, argv); }
