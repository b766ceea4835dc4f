// One accepted connection of the server: reads requests one after another
// (keep-alive and pipelining), refuses framing it would have to guess at,
// hands each request to the handler, writes the answer, and closes when
// either side asks, at a deadline, on a read error or at a stop.
//
// A Session runs on its own strand of the pool; it is not shared between
// threads.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/auth.h"
#include "http/lending_writer.h"
#include "http/message.h"
#include "http/tls.h"

namespace stormtap::http {

class Listener;

// Every member is touched only on the session's strand (the socket's
// executor), except idle_since_ and header_since_, which the listener reads
// from its own thread to pick a connection to give up when it is full or out
// of descriptors. The session takes no lock
// of its own and reaches the listener only through its thread-safe calls.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // With tls, the connection speaks TLS over that context: a handshake comes
  // first, and answers are encrypted from a copy rather than lent.
  Session(Listener& listener, boost::asio::ip::tcp::socket sock,
          std::shared_ptr<TlsContext> tls = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  boost::asio::any_io_executor executor() { return sock_.get_executor(); }

  // On the strand: starts serving.
  void Start();

  // On the strand: a stop has begun. An idle connection with no byte waiting
  // closes now; one with a request in progress (or its bytes already here)
  // closes after that answer. Idempotent.
  void OnShutdown();

  // On the strand: closes the socket at once. Idempotent.
  void Close();
  // On the strand: closes the connection if it is still idle between
  // requests (the listener needs its place).
  void CloseIfIdle();

  // Since when the connection has been idle (steady-clock nanoseconds), or 0
  // while it is busy or closed. From any thread.
  int64_t idle_since() const { return idle_since_.load(); }

  // On the strand: closes the connection if it is still reading a request's
  // headers (the listener, out of descriptors, needs one back).
  void CloseIfInHeader();
  // Since when the connection has been reading the current request's
  // headers (steady-clock nanoseconds), or 0 in any other phase. From any
  // thread.
  int64_t header_since() const { return header_since_.load(); }

  // On the strand: delivers a timer expiry now, as a late one left over from
  // the request before the current one would come. True when the connection
  // was reading a request's headers.
  bool ReplayPreviousHeaderDeadlineForTest();

 private:
  // The phases of a connection, in the order a request goes through them,
  // each with its own deadline (see Server::Limits). Every asynchronous
  // callback first checks that the phase is still the one its operation was
  // started in: a close (by a stop, a deadline, an error) may have come in
  // between, and then the callback does nothing.
  enum class Phase {
    kHandshake,  // TLS only, from the accept: the handshake (handshake
                 // deadline); the connection may be given up as if idle
    kIdle,       // between requests: waiting for a first byte (idle deadline)
    kHeader,     // a request's first bytes are here: reading the request
                 // line and fields (header deadline)
    kBody,       // reading the body, after "100 Continue" when asked (body
                 // deadline, counted from the end of the headers)
    kHandling,   // the handler runs, on the strand
    kWriting,    // the answer, or a canned error reply, is being written
                 // (closed when the client takes no byte for the
                 // write-stall time)
    kLingering,  // after an error reply: sending side shut, input drained
                 // for a short while so the reply is not lost to a reset
    kClosed,     // the socket is closed; nothing happens any more
  };

  void Handshake();
  void WaitRequest();
  void AwaitFirstByte();
  void BeginRequest();
  void ParseHeader();
  void OnHeader(const boost::system::error_code& ec);
  void ReadBody();
  void ReadFailed(const boost::system::error_code& ec);
  bool WellFormedVersion() const;
  void ReplyAndClose(const char* status);
  void LingerClose();
  void Drain();
  void Handle();
  void WriteSome();
  // The TLS form of WriteSome: a piece of the answer copied out, encrypted
  // and written, then the next.
  void WriteSomeTls();
  void OnWritten();
  // After the last answer of a TLS connection: says close_notify and waits
  // a short while for the client's, then closes.
  void ShutdownTls();
  // Reads some bytes, or writes all of them, through TLS when it is on.
  template <typename Buffers, typename Done>
  void ReadSome(const Buffers& buffers, Done&& done);
  template <typename Done>
  void WriteAll(boost::asio::const_buffer bytes, Done&& done);
  void ReleaseAnswer();
  std::string RemoteText();
  // The client's address, for the access gate's count of its failures:
  // asked of the socket once, at the first request that needs it.
  AccessGate::Address PeerAddress();

  // Enters a phase and sets its deadline; see deadline_.
  void SetPhase(Phase phase, std::chrono::nanoseconds deadline);
  // While writing, how often the timer looks at what the client has taken.
  std::chrono::nanoseconds StallCheckInterval() const;
  // The bytes written to the socket that the client has acknowledged, from
  // the socket's unsent and unacknowledged queue (taken_ when unreadable).
  // NoteTaken reads it into taken_ if this answer has not yet done so.
  uint64_t TakenBytes();
  void NoteTaken();
  // Starts a wait of timer_ for the deadline, or for less (see deadline_).
  void ArmTimer();
  // timer_ has expired: closes the connection if its deadline has come,
  // else waits again.
  void OnTimer();

  Listener& listener_;
  boost::asio::ip::tcp::socket sock_;
  // TLS: the context the connection began with, and the stream over sock_
  // (none for plain HTTP).
  std::shared_ptr<TlsContext> tls_context_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  // TLS: the piece of the answer being encrypted and written.
  std::unique_ptr<std::array<char, 16 * 1024>> tls_piece_;
  boost::asio::steady_timer timer_;  // waits for deadline_ (see there)
  boost::beast::flat_buffer buf_;    // bytes read and not yet parsed
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  Response res_;
  std::optional<bhttp::response_serializer<AnswerBody>> sr_;
  bool head_ = false;  // the answer being written is headers only
  // The bytes of res_ held against the listener's answer budget, and its
  // shared part, whose blocks are held as well.
  uint64_t reserved_ = 0;
  std::shared_ptr<const SharedPart> reserved_shared_;
  // Writes res_ while its shared part's pages are lent rather than copied
  // (active only then), with pipes from the listener's pool.
  LendingWriter lending_;
  std::optional<AccessGate::Address> peer_;  // see PeerAddress
  std::string raw_;  // a canned reply or "100 Continue" being written
  std::unique_ptr<std::array<char, 4096>> drain_;

  Phase phase_ = Phase::kIdle;
  std::atomic<int64_t> idle_since_{0};
  std::atomic<int64_t> header_since_{0};
  // The current phase's deadline (none while handling or closed). Entering
  // a phase only moves it: timer_ is not re-armed per phase. A wait of
  // timer_ ends at the deadline or after the shortest phase limit, whichever
  // comes first, so a later phase's deadline (never sooner than that limit
  // from its start) always falls at or after the wait's end; the expiry
  // then checks the clock against the deadline of whatever phase is current,
  // and waits again when it has not come. An expiry that comes late, or
  // raced with a new wait, can thus never cut a phase off before its own
  // deadline.
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timer_at_;  // the wait's end
  bool timer_waiting_ = false;
  // Every byte this connection has written to its socket, and of them what
  // the client had acknowledged at the last look (see TakenBytes): while an
  // answer is written, a look that finds more taken moves the write-stall
  // deadline to a full limit from then, so it measures the client's pauses,
  // not the socket's readiness to take more.
  uint64_t written_ = 0;
  uint64_t taken_ = 0;
  // Whether taken_ has been read for the answer being written: it is read
  // only once the answer has to wait for the client (a small answer leaves
  // in one write and never asks). written_at_start_: written_ when the
  // answer began.
  bool taken_known_ = false;
  uint64_t written_at_start_ = 0;
  // The answer being written leaves the connection open for the next
  // request: both sides asked for it and no stop had begun when the answer
  // was made. After a stop, WaitRequest serves only a request whose bytes
  // are already here, so a connection serves at most one more request.
  bool keep_ = false;
};

}  // namespace stormtap::http
