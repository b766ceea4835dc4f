#include "http/session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "base/http_date.h"
#include "base/log.h"
#include "base/numbers.h"
#include "http/auth.h"
#include "http/fields.h"
#include "http/listen_address.h"
#include "http/listener.h"
#include "http/reply.h"
#include "http/server.h"

namespace stormtap::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using Tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// While an answer is written, how many times per write-stall limit the
// session looks whether the client has taken bytes: a client that stops
// reading is cut off at most this fraction of the limit late.
constexpr int kStallChecks = 8;

// How long a connection lingers after an error reply, reading and dropping
// what the client still sends.
constexpr std::chrono::milliseconds kLinger{500};

// The most one read takes from a socket while waiting for a request.
constexpr std::size_t kReadBytes = 64 * 1024;

bool IsHttpParseError(const ErrorCode& ec) {
  return ec.category() ==
         bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

// Framing the server will not guess at, since a guess can differ from what a
// proxy in front of it guessed and let one request hide another: a
// Transfer-Encoding whose last coding is not "chunked", a Transfer-Encoding
// together with a Content-Length or in an HTTP/1.0 request (which has no
// chunked coding), and an HTTP/1.1 request without exactly one Host.
bool AmbiguousFraming(const Request::Base& req) {
  if (req.version() >= 11 && req.count(bhttp::field::host) != 1) return true;
  if (req.count(bhttp::field::transfer_encoding) == 0) return false;
  if (req.version() < 11) return true;
  if (req.count(bhttp::field::content_length) != 0) return true;
  std::string_view last;
  const auto [first, end] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto f = first; f != end; ++f) {
    std::string_view v = View(f->value());
    while (!v.empty()) {
      const size_t comma = v.find(',');
      const std::string_view coding = TrimOws(v.substr(0, comma));
      if (!coding.empty()) last = coding;
      v = comma == std::string_view::npos ? std::string_view{}
                                          : v.substr(comma + 1);
    }
  }
  return !EqualsNoCase(last, "chunked");
}

// Whether the bytes of a request read so far hold a field line folded onto
// the one before it (a line of the header section that begins with a space
// or a tab). Only the header section is looked at: what follows its empty
// line is the body, or the next request.
bool FoldedFieldLine(std::string_view bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end != std::string_view::npos) bytes = bytes.substr(0, end + 2);
  for (size_t at = bytes.find('\n'); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() &&
        (bytes[at + 1] == ' ' || bytes[at + 1] == '\t'))
      return true;
  }
  return false;
}

}  // namespace

Session::Session(Listener& listener, Tcp::socket sock,
                 std::shared_ptr<TlsContext> tls)
    : listener_(listener),
      sock_(std::move(sock)),
      tls_context_(std::move(tls)),
      timer_(sock_.get_executor()),
      buf_(2 * Server::kMaxHeaderBytes),
      lending_(listener.pipes()) {
  if (tls_context_) tls_.emplace(sock_, *tls_context_);
  // Answers are written without waiting (see WriteSome).
  ErrorCode ig;
  sock_.non_blocking(true, ig);
}

template <typename Buffers, typename Done>
void Session::ReadSome(const Buffers& buffers, Done&& done) {
  if (tls_) {
    tls_->async_read_some(buffers, std::forward<Done>(done));
  } else {
    sock_.async_read_some(buffers, std::forward<Done>(done));
  }
}

template <typename Done>
void Session::WriteAll(net::const_buffer bytes, Done&& done) {
  if (tls_) {
    net::async_write(*tls_, bytes, std::forward<Done>(done));
  } else {
    net::async_write(sock_, bytes, std::forward<Done>(done));
  }
}

Session::~Session() {
  ReleaseAnswer();
  listener_.RemoveConn(this);
}

void Session::Start() {
  if (tls_) {
    Handshake();
  } else {
    WaitRequest();
  }
}

// The TLS handshake, with its own deadline; a client that fails it or is too
// slow is closed without a word.
void Session::Handshake() {
  SetPhase(Phase::kHandshake, listener_.limits().handshake);
  tls_->async_handshake(net::ssl::stream_base::server,
                        [self = shared_from_this()](const ErrorCode& ec) {
                          if (self->phase_ != Phase::kHandshake) return;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->WaitRequest();
                        });
}

void Session::OnShutdown() {
  // Every other phase finds out by itself: an answer written during a stop
  // says "close", and WaitRequest serves at most a request already here.
  if (phase_ == Phase::kIdle) {
    // The read waiting for the next request ends, and WaitRequest decides:
    // bytes it has already taken are a request that came before the stop.
    ErrorCode ig;
    sock_.cancel(ig);
  } else if (phase_ == Phase::kLingering || phase_ == Phase::kHandshake) {
    Close();
  }
}

void Session::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  idle_since_.store(0);
  header_since_.store(0);
  deadline_ = Clock::time_point::max();
  timer_.cancel();
  ErrorCode ig;
  sock_.shutdown(Tcp::socket::shutdown_both, ig);
  sock_.close(ig);
  ReleaseAnswer();
  listener_.RemoveConn(this);
}

void Session::CloseIfIdle() {
  if (phase_ == Phase::kIdle || phase_ == Phase::kHandshake) Close();
}

void Session::CloseIfInHeader() {
  if (phase_ == Phase::kHeader) Close();
}

void Session::SetPhase(Phase phase, std::chrono::nanoseconds deadline) {
  const bool begins_writing =
      phase == Phase::kWriting && phase_ != Phase::kWriting;
  phase_ = phase;
  const Clock::time_point now = Clock::now();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             now.time_since_epoch())
                             .count();
  idle_since_.store(phase == Phase::kIdle || phase == Phase::kHandshake ? now_ns
                                                                        : 0);
  header_since_.store(phase == Phase::kHeader ? now_ns : 0);
  deadline_ = now + deadline;
  if (begins_writing) {
    // What the client has taken so far, which the checks while writing
    // compare against, is read when the answer first has to wait.
    taken_known_ = false;
    written_at_start_ = written_;
    if (timer_waiting_ && timer_at_ > now + StallCheckInterval()) ArmTimer();
  }
  if (!timer_waiting_ || deadline_ < timer_at_) ArmTimer();
}

std::chrono::nanoseconds Session::StallCheckInterval() const {
  return std::max<std::chrono::nanoseconds>(
      listener_.limits().write_stall / kStallChecks,
      std::chrono::milliseconds(1));
}

void Session::NoteTaken() {
  if (taken_known_) return;
  taken_ = TakenBytes();
  taken_known_ = true;
}

uint64_t Session::TakenBytes() {
  // SIOCOUTQ: the bytes written to the socket that the client has not yet
  // acknowledged, sent or not.
  int queued = 0;
  if (::ioctl(sock_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
    return taken_;
  return written_ - std::min<uint64_t>(written_, static_cast<uint64_t>(queued));
}

void Session::ArmTimer() {
  timer_waiting_ = true;
  std::chrono::nanoseconds wait = listener_.shortest_limit();
  if (phase_ == Phase::kWriting) wait = std::min(wait, StallCheckInterval());
  timer_at_ = std::min(deadline_, Clock::now() + wait);
  timer_.expires_at(timer_at_);  // ends a wait in progress, if any
  timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (!ec) self->OnTimer();
  });
}

void Session::OnTimer() {
  timer_waiting_ = false;
  if (phase_ == Phase::kHandling || phase_ == Phase::kClosed) return;
  const Clock::time_point now = Clock::now();
  if (phase_ == Phase::kWriting) {
    // The write-stall deadline counts from the last byte the client took:
    // a slow reader empties the socket's queue long before the socket lets
    // the server write again, so our own writes alone would cut it off.
    // Unread so far (the answer is still in its first write): what the
    // client took beyond the bytes before this answer is progress.
    const uint64_t since = taken_known_ ? taken_ : written_at_start_;
    const uint64_t taken = TakenBytes();
    taken_known_ = true;
    taken_ = taken;
    if (taken > since) deadline_ = now + listener_.limits().write_stall;
  }
  if (now < deadline_) {
    ArmTimer();
    return;
  }
  if (phase_ == Phase::kHeader) {
    if (ServerObserver* o = listener_.observer()) o->HeaderDeadlineCut();
  }
  Close();
}

bool Session::ReplayPreviousHeaderDeadlineForTest() {
  const bool in_header = phase_ == Phase::kHeader;
  OnTimer();
  return in_header;
}

// Waits for the first byte of the next request.
void Session::WaitRequest() {
  if (listener_.stopping()) {
    // A stop has begun: a request whose bytes are already here was sent
    // before the listener closed and is served, as the last one (its answer
    // says "close").
    ErrorCode ec;
    if (buf_.size() == 0 && sock_.available(ec) == 0) {
      Close();
      return;
    }
  }
  if (buf_.size() > 0) {  // a pipelined request is already here
    BeginRequest();
    return;
  }
  SetPhase(Phase::kIdle, listener_.limits().idle);
  AwaitFirstByte();
}

// Reads into the empty buffer, so that the first bytes of the next request
// usually come with the readiness notice that announces them.
void Session::AwaitFirstByte() {
  ReadSome(
      buf_.prepare(beast::read_size(buf_, kReadBytes)),
      [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
        if (self->phase_ != Phase::kIdle) return;
        if (ec == net::error::operation_aborted && self->listener_.stopping()) {
          self->WaitRequest();
          return;
        }
        if (ec) {
          self->Close();  // the end of the stream, or a peer gone
          return;
        }
        self->buf_.commit(n);
        self->BeginRequest();
      });
}

// The request's first byte is here: the header deadline counts from now.
void Session::BeginRequest() {
  SetPhase(Phase::kHeader, listener_.limits().header);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(Server::kMaxHeaderBytes));
  parser_->body_limit(Server::kMaxBodyBytes);
  ParseHeader();
}

// Parses the headers once they are here whole, reading more until then. The
// parser takes nothing of a header section before it is complete, so every
// byte of it passes through buf_ and is looked at for folded lines first:
// such a line is refused rather than joined to the field before it, where a
// proxy may have read it otherwise.
void Session::ParseHeader() {
  if (FoldedFieldLine(std::string_view(
          static_cast<const char*>(buf_.data().data()), buf_.size()))) {
    ReplyAndClose("400 Bad Request");
    return;
  }
  ErrorCode ec;
  buf_.consume(parser_->put(buf_.data(), ec));
  if (ec ? ec != bhttp::error::need_more : parser_->is_header_done()) {
    OnHeader(ec);
    return;
  }
  const std::size_t room = beast::read_size(buf_, kReadBytes);
  if (room == 0) {
    OnHeader(bhttp::error::buffer_overflow);
    return;
  }
  ReadSome(buf_.prepare(room),
           [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
             if (self->phase_ != Phase::kHeader) return;
             if (ec == net::error::eof) {
               self->OnHeader(bhttp::error::end_of_stream);
               return;
             }
             if (ec) {
               self->OnHeader(ec);
               return;
             }
             self->buf_.commit(n);
             self->ParseHeader();
           });
}

void Session::OnHeader(const ErrorCode& ec) {
  if (phase_ != Phase::kHeader) return;  // closed meanwhile
  if (ec) {
    ReadFailed(ec);
    return;
  }
  const auto& req = parser_->get();
  if (AmbiguousFraming(req)) {
    ReplyAndClose("400 Bad Request");
    return;
  }
  if (parser_->is_done()) {
    Handle();
    return;
  }
  // The body, and the wait for it after "100 Continue", have one deadline.
  SetPhase(Phase::kBody, listener_.limits().body);
  if (EqualsNoCase(View(req[bhttp::field::expect]), "100-continue")) {
    raw_ = "HTTP/1.1 100 Continue\r\n\r\n";
    WriteAll(net::buffer(raw_),
             [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
               self->written_ += n;
               if (self->phase_ != Phase::kBody) return;
               if (ec) {
                 self->Close();
                 return;
               }
               self->ReadBody();
             });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  auto done = [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
    if (self->phase_ != Phase::kBody) return;
    if (ec) {
      self->ReadFailed(ec);
      return;
    }
    self->Handle();
  };
  if (tls_) {
    bhttp::async_read(*tls_, buf_, *parser_, std::move(done));
  } else {
    bhttp::async_read(sock_, buf_, *parser_, std::move(done));
  }
}

// A request that could not be read: a peer that went away or timed out is
// closed quietly, a malformed or oversized request gets an answer.
void Session::ReadFailed(const ErrorCode& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    ReplyAndClose("431 Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    ReplyAndClose("413 Request Entity Too Large");
  } else if (ec == bhttp::error::end_of_stream ||
             ec == bhttp::error::partial_message || !IsHttpParseError(ec)) {
    Close();
  } else if (ec == bhttp::error::bad_version && WellFormedVersion()) {
    ReplyAndClose("505 HTTP Version Not Supported");
  } else {
    ReplyAndClose("400 Bad Request");
  }
}

// Whether the request line the parser refused ends in a version of the form
// HTTP/d.d, only not one this server speaks.
bool Session::WellFormedVersion() const {
  std::string_view b(static_cast<const char*>(buf_.data().data()), buf_.size());
  size_t eol = b.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = b.substr(0, eol);
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' &&
         v[5] <= '9' && v[6] == '.' && v[7] >= '0' && v[7] <= '9';
}

void Session::ReplyAndClose(const char* status) {
  if (ServerObserver* o = listener_.observer()) {
    o->AnsweredByServer(static_cast<unsigned>(
        ParseDecimal(std::string_view(status).substr(0, 3)).value_or(0)));
  }
  SetPhase(Phase::kWriting, listener_.limits().write_stall);
  raw_ = CannedReply(status);
  WriteAll(net::buffer(raw_),
           [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
             self->written_ += n;
             if (self->phase_ != Phase::kWriting) return;
             if (ec) {
               self->Close();
               return;
             }
             self->LingerClose();
           });
}

// Closes the sending side, then reads and drops what the client still sends
// for a short while, so that the answer is not lost to a reset.
void Session::LingerClose() {
  if (listener_.stopping()) {
    Close();
    return;
  }
  SetPhase(Phase::kLingering, kLinger);
  ErrorCode ig;
  sock_.shutdown(Tcp::socket::shutdown_send, ig);
  if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
  Drain();
}

void Session::Drain() {
  sock_.async_read_some(
      net::buffer(*drain_),
      [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
        if (self->phase_ != Phase::kLingering) return;
        if (ec) {
          self->Close();
          return;
        }
        self->Drain();
      });
}

void Session::Handle() {
  phase_ = Phase::kHandling;
  deadline_ = Clock::time_point::max();
  req_ = Request(parser_->release());
  parser_.reset();
  head_ = req_.method() == bhttp::verb::head;

  Response res;
  res.version(11);
  if (req_.target() == "*" && req_.method() == bhttp::verb::options) {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_length, "0");
    if (ServerObserver* o = listener_.observer()) o->AnsweredByServer(200);
  } else {
    bool admitted = true;
    if (AccessGate* gate = listener_.gate();
        gate != nullptr && req_.method() != bhttp::verb::options &&
        NeedsToken(req_.target())) {
      const std::optional<Role> role = gate->Admit(req_, PeerAddress(), res);
      if (role) {
        req_.role = *role;
      } else {
        admitted = false;
        if (ServerObserver* o = listener_.observer())
          o->AnsweredByServer(res.result_int());
      }
    }
    try {
      if (admitted) listener_.handler()(req_, res);
    } catch (const std::exception& e) {
      Log("http: panic serving %s: %s", RemoteText().c_str(), e.what());
      Close();
      return;
    } catch (...) {
      Log("http: panic serving %s", RemoteText().c_str());
      Close();
      return;
    }
    res.version(11);
    const unsigned st = res.result_int();
    if (st / 100 == 1 || st == 204 || st == 304) {
      // No body, and no length: a 304 must not announce one other than the
      // full representation's, and 1xx/204 carry none at all.
      res.body().clear();
      res.erase(bhttp::field::content_length);
      res.erase(bhttp::field::transfer_encoding);
    } else if (!(head_ && res.body().empty() && res.has_content_length())) {
      // HEAD: a handler may announce a length without producing the bytes.
      res.prepare_payload();
    }
    // The memory answers hold while they are written has a budget: past
    // it, a large answer is refused (a small one always fits).
    const uint64_t held =
        res.body().held_bytes() +
        (res.body().file() && !head_ ? AnswerBody::kChunkBytes : 0);
    const std::shared_ptr<const SharedPart> shared =
        head_ ? nullptr : res.body().shared();
    if (listener_.answer_budget().Reserve(held, shared.get())) {
      reserved_ = held;
      reserved_shared_ = shared;
    } else {
      res = Response();
      res.version(11);
      res.set(bhttp::field::retry_after, "1");
      WriteError(res, "503 Service Unavailable", 503);
      res.prepare_payload();
    }
  }
  if (res.find(bhttp::field::date) == res.end())
    res.set(bhttp::field::date, HttpDateNow());

  keep_ = req_.keep_alive() && res.keep_alive() && !listener_.stopping();
  if (keep_) {
    if (req_.version() < 11) res.set(bhttp::field::connection, "keep-alive");
  } else if (req_.version() >= 11) {
    res.keep_alive(false);
  }
  req_ = {};

  res_ = std::move(res);
  sr_.emplace(res_);
  if (head_) sr_->split(true);
  const SharedPart* shared = res_.body().shared().get();
  if (!head_ && shared != nullptr && shared->lendable && !tls_)
    lending_.Begin(*shared);
  WriteSome();
}

// Writes the answer a piece at a time; each piece re-arms the write-stall
// deadline, and so does each byte the client takes meanwhile (see OnTimer),
// so only an answer the client stops taking is cut off, however long it is
// and however slowly it is taken.
void Session::WriteSome() {
  SetPhase(Phase::kWriting, listener_.limits().write_stall);
  if (tls_) {
    WriteSomeTls();
    return;
  }
  for (;;) {
    ErrorCode ec;
    ErrorCode wrote_ec;
    std::size_t n = 0;
    bool sent = false;
    sr_->next(ec, [&](ErrorCode& e, const auto& buffers) {
      e = {};
      sent = true;
      if (!lending_.active()) {
        n = sock_.write_some(buffers, wrote_ec);
        return;
      }
      std::array<iovec, AnswerBody::writer::kGather + 4> pieces;
      size_t count = 0;
      for (auto it = net::buffer_sequence_begin(buffers);
           it != net::buffer_sequence_end(buffers) && count < pieces.size();
           ++it) {
        const net::const_buffer b = *it;
        if (b.size() == 0) continue;
        pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
      }
      n = count == 0
              ? sock_.write_some(buffers, wrote_ec)
              : lending_.Send(sock_.native_handle(),
                              std::span<const iovec>(pieces.data(), count),
                              wrote_ec);
    });
    if (ec || (wrote_ec && wrote_ec != net::error::would_block)) {
      Close();  // the body failed, or the client went away
      return;
    }
    if (sent && n == 0) {
      // The socket's buffer is full: go on when the client has taken some.
      NoteTaken();
      sock_.async_wait(Tcp::socket::wait_write,
                       [self = shared_from_this()](const ErrorCode& ec) {
                         if (self->phase_ != Phase::kWriting) return;
                         if (ec) {
                           self->Close();
                           return;
                         }
                         self->WriteSome();
                       });
      return;
    }
    written_ += n;
    if (sent) sr_->consume(n);
    if (!sent || (head_ ? sr_->is_header_done() : sr_->is_done())) {
      OnWritten();
      return;
    }
  }
}

// Each piece is copied into tls_piece_, at most one TLS record's worth, so
// that a small answer's head and body leave in one record and one write.
void Session::WriteSomeTls() {
  if (!tls_piece_) tls_piece_ = std::make_unique<std::array<char, 16 * 1024>>();
  ErrorCode ec;
  std::size_t size = 0;
  bool sent = false;
  sr_->next(ec, [&](ErrorCode& e, const auto& buffers) {
    e = {};
    sent = true;
    size = net::buffer_copy(net::buffer(*tls_piece_), buffers);
  });
  if (ec) {
    Close();
    return;
  }
  if (!sent) {
    OnWritten();
    return;
  }
  WriteAll(
      net::buffer(tls_piece_->data(), size),
      [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
        if (self->phase_ != Phase::kWriting) return;
        if (ec) {
          self->Close();
          return;
        }
        self->written_ += n;
        self->sr_->consume(n);
        if (self->head_ ? self->sr_->is_header_done() : self->sr_->is_done()) {
          self->OnWritten();
          return;
        }
        self->NoteTaken();
        self->WriteSome();
      });
}

void Session::OnWritten() {
  sr_.reset();
  res_ = {};
  tls_piece_.reset();  // an idle connection holds no piece
  ReleaseAnswer();
  if (!keep_) {
    if (tls_) {
      ShutdownTls();
      return;
    }
    Close();
    return;
  }
  WaitRequest();
}

void Session::ShutdownTls() {
  if (listener_.stopping()) {
    Close();
    return;
  }
  SetPhase(Phase::kLingering, kLinger);
  tls_->async_shutdown([self = shared_from_this()](const ErrorCode&) {
    if (self->phase_ != Phase::kLingering) return;
    self->Close();
  });
}

void Session::ReleaseAnswer() {
  lending_.End();
  if (reserved_ == 0 && !reserved_shared_) return;
  listener_.answer_budget().Release(reserved_, reserved_shared_.get());
  reserved_ = 0;
  reserved_shared_.reset();
}

AccessGate::Address Session::PeerAddress() {
  if (peer_) return *peer_;
  ErrorCode ec;
  const Tcp::endpoint ep = sock_.remote_endpoint(ec);
  if (ec) return {};
  const net::ip::address a = ep.address();
  peer_ = (a.is_v4() ? net::ip::make_address_v6(net::ip::v4_mapped, a.to_v4())
                     : a.to_v6())
              .to_bytes();
  return *peer_;
}

std::string Session::RemoteText() {
  ErrorCode ec;
  auto ep = sock_.remote_endpoint(ec);
  if (ec) return "?";
  return EndpointText(ep, false);
}

}  // namespace stormtap::http
