// Syslog listeners: receive access lines that web servers (nginx's
// "access_log syslog:server=...") and relays (rsyslog) send over UDP or TCP,
// and hand each message to the same per-line hand-off as a line of a log
// file, with the sending host. One thread per listener; every buffer has a
// fixed bound, whatever the senders do.
//
// Use: ParseSyslogList (base/syslog_endpoint.h) on the -syslog value,
// SyslogListener::Open for each
// endpoint (binds, so start-up can report a taken port), then Start with the
// process's stop token; Stats at any time from any thread.
//
// SyslogListener runs on a thread of its own; Stats is safe to call from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/syslog_endpoint.h"
#include "ingest/busiest_senders.h"

namespace stormtap {

// What a listener does with each message: hands the text to the access-line
// parser and the store with the sending host (the header's host name, else
// the peer's address). Returns true when the text became a connection.
// Called on the listener's thread.
using SyslogSink =
    std::function<bool(std::string_view message, std::string_view host)>;

struct SyslogLimits {
  // Longest message taken; a longer one is dropped and counted. The same
  // bound as a line of a followed file.
  size_t max_message = 65536;
  // TCP connections open at once per listener. When they are all open, a
  // newcomer is admitted and the connection idle the longest (the longest
  // without a complete message) is closed to make room. One client address
  // holds at most SyslogAddressShare of them: beyond it, its own connection
  // idle the longest makes room.
  int max_connections = 256;
  // A TCP sender that completed no message for this long is disconnected,
  // whatever bytes it still sends; zero or less: never.
  std::chrono::nanoseconds idle = std::chrono::minutes(5);
  // A TCP frame (octet counted or a line) must arrive whole within this time
  // from its first byte, or its sender is disconnected; zero or less: never.
  std::chrono::nanoseconds frame_deadline = std::chrono::seconds(10);
};

// The connections one client address may hold at once: half of
// max_connections, at least one.
inline int SyslogAddressShare(int max_connections) {
  return max_connections / 2 > 1 ? max_connections / 2 : 1;
}

// A snapshot of one listener's counters.
struct SyslogListenerStats {
  std::string listen;         // "udp://127.0.0.1:5140", "tcp://[::1]:601"
  uint64_t received = 0;      // messages that arrived, all of them
  uint64_t unrecognised = 0;  // not syslog, or not an access line
  uint64_t too_long = 0;      // longer than the limit, dropped
  uint64_t kernel_drops = 0;  // UDP: lost in the receive queue
  int64_t connections = 0;    // TCP: open now
  std::vector<SyslogSender> senders;  // busiest first, at most 10
};

class SyslogListener {
 public:
  // Binds the endpoint. The error reads like the HTTP server's, e.g.
  // "[syslog] listen udp 127.0.0.1:514: bind: permission denied".
  static absl::StatusOr<std::unique_ptr<SyslogListener>> Open(
      const SyslogEndpoint& endpoint, const SyslogLimits& limits,
      SyslogSink sink);

  // Stops and joins the thread, then closes every socket.
  ~SyslogListener();
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  // Starts the listener's thread, which serves until `stop` fires (or the
  // listener is destroyed). Call once.
  void Start(std::stop_token stop);

  SyslogListenerStats Stats() const;
  // The address as listed in Stats, with the port bound.
  const std::string& listen_text() const { return listen_text_; }
  uint16_t port() const { return port_; }

 private:
  struct Batch;
  class Peer;
  struct TcpPeer;

  SyslogListener(const SyslogEndpoint& endpoint, const SyslogLimits& limits,
                 SyslogSink sink);

  void RunUdp(std::stop_token stop);
  void RunTcp(std::stop_token stop);
  void HandleFrame(std::string_view frame, Peer& peer, Batch& b);
  void CountTooLong(Peer& peer, bool cut, Batch& b);
  void Publish(Batch& b);

  const SyslogEndpoint endpoint_;
  const SyslogLimits limits_;
  const SyslogSink sink_;
  std::string listen_text_;
  uint16_t port_ = 0;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd: written when the thread must stop

  // Counts only the listener's thread changes; read by Stats.
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> unrecognised_{0};
  std::atomic<uint64_t> too_long_{0};
  std::atomic<uint64_t> kernel_drops_{0};
  std::atomic<int64_t> connections_{0};
  // Only the listener's thread: what its rate-limited log lines count.
  uint64_t invalid_ = 0;
  uint64_t refused_ = 0;
  uint64_t evicted_ = 0;   // closed to make room for a newcomer
  uint64_t too_slow_ = 0;  // closed for a frame past its deadline

  mutable absl::Mutex mu_;
  BusiestSenders senders_ ABSL_GUARDED_BY(mu_);

  std::jthread thread_;  // last: ends before the members above go
};

}  // namespace stormtap
