#include "http/session.h"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "absl/strings/match.h"
#include "base/http_date.h"
#include "base/log.h"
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

// How long a connection lingers after an error reply, reading and dropping
// what the client still sends.
constexpr std::chrono::milliseconds kLinger{500};

bool IsHttpParseError(const ErrorCode& ec) {
  return ec.category() ==
         bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

}  // namespace

Session::Session(Listener& listener, Tcp::socket sock)
    : listener_(listener),
      sock_(std::move(sock)),
      timer_(sock_.get_executor()),
      buf_(2 * Server::kMaxHeaderBytes) {}

Session::~Session() { listener_.RemoveConn(this); }

void Session::Start() { WaitRequest(); }

void Session::OnShutdown() {
  // Every other phase finds out by itself: an answer written during a stop
  // says "close", and WaitRequest serves at most a request already here.
  if (phase_ == Phase::kIdle) {
    ErrorCode ec;
    if (buf_.size() == 0 && sock_.available(ec) == 0) Close();
  } else if (phase_ == Phase::kLingering) {
    Close();
  }
}

void Session::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  timer_.cancel();
  ErrorCode ig;
  sock_.shutdown(Tcp::socket::shutdown_both, ig);
  sock_.close(ig);
  listener_.RemoveConn(this);
}

// Waits, untimed, for the first byte of the next request.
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
  phase_ = Phase::kIdle;
  if (buf_.size() > 0) {  // a pipelined request is already here
    BeginRequest();
    return;
  }
  AwaitFirstByte();
}

void Session::AwaitFirstByte() {
  sock_.async_wait(Tcp::socket::wait_read,
                   [self = shared_from_this()](const ErrorCode& ec) {
                     if (ec || self->phase_ != Phase::kIdle) {
                       self->Close();
                       return;
                     }
                     self->OnReadable();
                   });
}

// A readiness notice is only a hint: it can be stale, left over from bytes a
// read has already taken. Only a byte really waiting, or the end of the
// stream, begins a request; otherwise the connection stays idle and untimed.
void Session::OnReadable() {
  char byte;
  const ssize_t n =
      ::recv(sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    AwaitFirstByte();
    return;
  }
  BeginRequest();  // a byte, the end of the stream or an error: reading tells
}

// The request's first byte is here: the header-read limit starts now.
void Session::BeginRequest() {
  phase_ = Phase::kHeader;
  previous_timer_gen_ = timer_gen_;
  ++gen_;
  timer_gen_ = gen_;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(Server::kMaxHeaderBytes));
  parser_->body_limit(Server::kMaxBodyBytes);
  timer_.expires_after(listener_.header_timeout());
  timer_.async_wait(
      [self = shared_from_this(), gen = timer_gen_](const ErrorCode& ec) {
        if (!ec) self->OnHeaderDeadline(gen);
      });
  bhttp::async_read_header(
      sock_, buf_, *parser_,
      [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
        self->OnHeader(ec);
      });
}

// The header timer armed for request `gen` has expired. It may come late,
// after that request's headers arrived and a later request began: only the
// current request's own deadline closes the connection.
void Session::OnHeaderDeadline(uint64_t gen) {
  if (gen_ == gen && phase_ == Phase::kHeader) Close();
}

bool Session::ReplayPreviousHeaderDeadlineForTest() {
  const bool in_header = phase_ == Phase::kHeader;
  OnHeaderDeadline(previous_timer_gen_);
  return in_header;
}

void Session::OnHeader(const ErrorCode& ec) {
  if (phase_ != Phase::kHeader) return;  // closed meanwhile
  timer_.cancel();
  phase_ = Phase::kBody;
  if (ec) {
    ReadFailed(ec);
    return;
  }
  const auto& req = parser_->get();
  if (parser_->is_done()) {
    Handle();
    return;
  }
  const auto expect = req[bhttp::field::expect];
  if (absl::EqualsIgnoreCase(absl::string_view(expect.data(), expect.size()),
                             "100-continue")) {
    raw_ = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(
        sock_, net::buffer(raw_),
        [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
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
  bhttp::async_read(
      sock_, buf_, *parser_,
      [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
        if (self->phase_ != Phase::kBody) return;
        if (ec) {
          self->ReadFailed(ec);
          return;
        }
        self->Handle();
      });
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
  phase_ = Phase::kWriting;
  raw_ = CannedReply(status);
  net::async_write(
      sock_, net::buffer(raw_),
      [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
        if (ec || self->phase_ != Phase::kWriting) {
          self->Close();
          return;
        }
        self->LingerClose();
      });
}

// Closes the sending side, then reads and drops what the client still sends
// for a short while, so that the answer is not lost to a reset.
void Session::LingerClose() {
  phase_ = Phase::kLingering;
  if (listener_.stopping()) {
    Close();
    return;
  }
  ErrorCode ig;
  sock_.shutdown(Tcp::socket::shutdown_send, ig);
  timer_.expires_after(kLinger);
  timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (!ec) self->Close();
  });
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
  req_ = parser_->release();
  parser_.reset();
  const bool head = req_.method() == bhttp::verb::head;

  Response res;
  res.version(11);
  if (req_.target() == "*" && req_.method() == bhttp::verb::options) {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_length, "0");
  } else {
    try {
      listener_.handler()(req_, res);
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
    } else if (!(head && res.body().empty() && res.has_content_length())) {
      // HEAD: a handler may announce a length without producing the bytes.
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
  phase_ = Phase::kWriting;
  auto done = [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
    self->OnWritten(ec);
  };
  if (head) {
    bhttp::async_write_header(sock_, *sr_, std::move(done));
  } else {
    bhttp::async_write(sock_, *sr_, std::move(done));
  }
}

void Session::OnWritten(const ErrorCode& ec) {
  if (phase_ != Phase::kWriting) return;
  sr_.reset();
  res_ = {};
  if (ec || !keep_) {
    Close();
    return;
  }
  WaitRequest();
}

std::string Session::RemoteText() {
  ErrorCode ec;
  auto ep = sock_.remote_endpoint(ec);
  if (ec) return "?";
  return EndpointText(ep, false);
}

}  // namespace stormtap::http
