// The HTTP/1.1 server: listens on one address, serves keep-alive connections
// with a fixed pool of threads, bounds how long a request's headers may take
// to arrive, hands each request to the handler and stops gracefully.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "http/message.h"

namespace stormtap::http {

class Listener;

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  // Limits on what one request may send.
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;  // request line + fields
  static constexpr uint64_t kMaxBodyBytes = 1024 * 1024;  // request body

  // addr is "host:port", split at the last colon: an empty host listens on
  // every interface, a host name is resolved, an IPv6 address needs
  // brackets. header_timeout limits the reading of each request's headers,
  // counted from its first byte. threads <= 0: one per core, at least 2.
  Server(std::string addr, Handler handler,
         std::chrono::nanoseconds header_timeout, int threads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and serves; blocks until Shutdown closes the listener.
  // OK when ended by Shutdown (also when Shutdown came first); otherwise an
  // error whose message is the line to log, worded as in "listen tcp
  // 127.0.0.1:8080: bind: address already in use". Call it once.
  absl::Status Run();

  // Callable from any thread: closes the listener (Run returns), closes idle
  // connections, lets requests in progress finish until deadline, then
  // closes whatever is left and returns. True when everything ended in time.
  bool Shutdown(Clock::time_point deadline);

  // The bound port while listening, else 0.
  uint16_t port() const;

  // Test only: makes every open connection receive, late, the header
  // deadline of the request before its current one, as a timer whose expiry
  // raced with its cancel would deliver it. Returns how many connections
  // were reading a request's headers at that moment.
  int ReplayHeaderDeadlinesForTest();

 private:
  std::unique_ptr<Listener> listener_;
};

}  // namespace stormtap::http
