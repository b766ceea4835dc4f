// The HTTP/1.1 server: listens on one address, serves keep-alive connections
// with a fixed pool of threads, bounds how long a request's headers may take
// to arrive, hands each request to the handler and stops gracefully.
//
// Server is safe for concurrent use: Shutdown may come from any thread while
// Run serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "http/message.h"
#include "http/observer.h"

namespace stormtap::http {

class Listener;
class TlsCredentials;
class AccessGate;

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  // Limits on what one request may send. No endpoint takes a body: a small
  // one is read and handed on, a larger one refused with 413.
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;  // request line + fields
  static constexpr uint64_t kMaxBodyBytes = 64 * 1024;  // request body

  // Answers up to this size always fit in the answer budget.
  static constexpr uint64_t kSmallAnswerBytes = 64 * 1024;

  // Deadlines and capacities. Each phase of a connection has its deadline;
  // reaching it closes the connection without an answer.
  struct Limits {
    // From a request's first byte to the end of its headers.
    std::chrono::nanoseconds header = std::chrono::seconds(10);
    // From the end of the headers (and the "100 Continue" sent, when asked)
    // to the end of the body.
    std::chrono::nanoseconds body = std::chrono::seconds(10);
    // Between requests on a kept-alive connection, and from the accept to
    // the first byte.
    std::chrono::nanoseconds idle = std::chrono::seconds(20);
    // An answer that the client takes no byte of for this long.
    std::chrono::nanoseconds write_stall = std::chrono::seconds(20);
    // With TLS, from the accept to the end of the handshake.
    std::chrono::nanoseconds handshake = std::chrono::seconds(10);
    // Open connections; 0 for three quarters of the descriptor limit. When
    // full, the connection idle the longest is given up for a new one; with
    // none idle, the new one gets "503 Service Unavailable".
    size_t max_connections = 0;
    // The bytes that answers being written may hold in memory, together. A
    // new answer above kSmallAnswerBytes that does not fit gets
    // "503 Service Unavailable" instead. A streamed file counts its chunk
    // buffer, not its size.
    uint64_t answer_budget = uint64_t{64} << 20;
  };

  // addr is "host:port", split at the last colon: an empty host listens on
  // every interface, a host name is resolved, an IPv6 address needs
  // brackets. threads <= 0: one per core, at least 2. observer, when given,
  // outlives the server and hears of its connections.
  Server(std::string addr, Handler handler, Limits limits, int threads = 0,
         ServerObserver* observer = nullptr);
  // The default limits with this header deadline.
  Server(std::string addr, Handler handler,
         std::chrono::nanoseconds header_timeout, int threads = 0,
         ServerObserver* observer = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes every connection speak TLS with the credentials' current pair,
  // taken at each accept. creds outlives the server. Call before Run.
  void UseTls(TlsCredentials* creds);

  // Asks a token of every request that NeedsToken (http/auth.h) and gives
  // each admitted request its reader's role. gate outlives the server. Call
  // before Run.
  void UseAccessGate(AccessGate* gate);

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

  // Test only: makes every open connection receive a timer expiry now, as
  // one left over from the request before its current one would come late.
  // Returns how many connections were reading a request's headers at that
  // moment.
  int ReplayHeaderDeadlinesForTest();

 private:
  std::unique_ptr<Listener> listener_;
};

}  // namespace stormtap::http
