#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/log.h"

namespace stormtap::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using Tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Strand = net::strand<net::io_context::executor_type>;

// The operating system's wording of an error, starting in lower case
// ("address already in use").
std::string ErrText(const ErrorCode& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "Mon, 02 Jan 2006 15:04:05 GMT" for the Date header.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return absl::StrFormat("%s, %02d %s %04d %02d:%02d:%02d GMT",
                         kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// host:port split at the last colon; err is set when the text is not of
// that form (an IPv6 address must come in brackets).
struct HostPort {
  std::string host, port, err;
};

HostPort SplitHostPort(std::string_view hp) {
  HostPort r;
  const auto fail = [&](const char* why) {
    r.err = absl::StrFormat("address %.*s: %s", static_cast<int>(hp.size()),
                            hp.data(), why);
    return r;
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;  // where '[' and ']' may legally sit
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i)
      return fail(hp[end + 1] == ':' ? "too many colons in address"
                                     : "missing port in address");
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos)
      return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos)
    return fail("unexpected ']' in address");
  r.host = std::string(host);
  r.port = std::string(hp.substr(i + 1));
  return r;
}

// A TCP address as text: "1.2.3.4:80", "[::1]:80", or ":80" for the
// unspecified address of a listen on every interface.
std::string EndpointText(const Tcp::endpoint& ep, bool any_host) {
  if (any_host) return absl::StrFormat(":%u", ep.port());
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool IsTemporaryAcceptError(const ErrorCode& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

bool IsHttpParseError(const ErrorCode& ec) {
  return ec.category() ==
         beast::http::make_error_code(beast::http::error::end_of_stream)
             .category();
}

// The canned replies the server writes itself when a request cannot be
// read, followed by closing the connection.
std::string CannedReply(const char* status) {
  std::string s = "HTTP/1.1 ";
  s += status;
  s += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n";
  s += status;
  return s;
}

class Session;

}  // namespace

struct Server::Impl {
  Impl(std::string a, Handler h, std::chrono::nanoseconds t, int n)
      : addr(std::move(a)),
        handler(std::move(h)),
        header_timeout(t),
        nthreads(n > 0 ? n
                       : std::max(2, static_cast<int>(
                                         std::thread::hardware_concurrency()))),
        ioc(nthreads),
        accept_ioc(1),
        accept_strand(net::make_strand(accept_ioc)),
        acceptor(accept_strand),
        accept_retry(accept_strand) {}

  ~Impl() {
    accept_ioc.stop();
    ioc.stop();
    pool.clear();  // joins
  }

  std::optional<std::string> listen();
  void DoAccept();
  void OnAccept(const ErrorCode& ec, Tcp::socket sock);
  void CloseListener();
  void FinishListener(std::optional<std::string> err);
  bool AddConn(const std::shared_ptr<Session>& s);
  void RemoveConn(Session* s);

  const std::string addr;
  const Handler handler;
  const std::chrono::nanoseconds header_timeout;
  const int nthreads;

  // Everything below mu is guarded by it, except what asio objects guard
  // through their strands. Declared before the io_context so that sessions
  // destroyed along with it can still unregister.
  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool listening = false;
  bool listener_done = false;
  std::optional<std::string> serve_error;
  std::unordered_map<Session*, std::weak_ptr<Session>> conns;
  std::atomic<bool> stopping{false};
  std::atomic<uint16_t> bound_port{0};

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // The listener has a context and a thread of its own: accepting, and
  // closing it at shutdown, never wait behind requests that keep the pool busy.
  net::io_context accept_ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>>
      accept_work;
  Strand accept_strand;
  Tcp::acceptor acceptor;          // on acceptStrand
  net::steady_timer accept_retry;  // on acceptStrand
  std::chrono::milliseconds accept_delay{0};
  std::string listen_text;
  std::vector<std::jthread> pool;  // last: joined first
};

namespace {

// One accepted connection: reads requests one after another, hands each to
// the handler and writes the answer. All its work runs on its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, Tcp::socket sock)
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        buf_(2 * Server::kMaxHeaderBytes) {}

  ~Session() { srv_.RemoveConn(this); }

  net::any_io_executor executor() { return sock_.get_executor(); }

  void start() { WaitRequest(); }

  // Shutdown has begun: an idle connection closes now, one with a request
  // in progress closes after its answer.
  void OnShutdown() {
    if (phase_ == Phase::kIdle) {
      ErrorCode ec;
      if (buf_.size() == 0 && sock_.available(ec) == 0) {
        close();
        return;
      }
    } else if (phase_ == Phase::kLingering) {
      close();
      return;
    }
    closeAfter_ = true;
  }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    timer_.cancel();
    ErrorCode ig;
    sock_.shutdown(Tcp::socket::shutdown_both, ig);
    sock_.close(ig);
    srv_.RemoveConn(this);
  }

 private:
  enum class Phase {
    kIdle,
    kHeader,
    kBody,
    kHandling,
    kWriting,
    kLingering,
    kClosed
  };

  // Waits, untimed, for the first byte of the next request.
  void WaitRequest() {
    if (closeAfter_) {
      close();
      return;
    }
    if (srv_.stopping.load()) {
      // Shutdown has begun: a request whose bytes are already here was sent
      // before the listener closed and is served, as the last one.
      ErrorCode ec;
      if (buf_.size() == 0 && sock_.available(ec) == 0) {
        close();
        return;
      }
      closeAfter_ = true;
    }
    phase_ = Phase::kIdle;
    if (buf_.size() > 0) {  // a pipelined request is already here
      BeginRequest();
      return;
    }
    sock_.async_wait(Tcp::socket::wait_read,
                     [self = shared_from_this()](const ErrorCode& ec) {
                       if (ec || self->phase_ != Phase::kIdle) {
                         self->close();
                         return;
                       }
                       self->BeginRequest();
                     });
  }

  // The request's first byte is here: the header-read limit starts now.
  void BeginRequest() {
    phase_ = Phase::kHeader;
    ++gen_;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(Server::kMaxHeaderBytes));
    parser_->body_limit(Server::kMaxBodyBytes);
    timer_.expires_after(srv_.header_timeout);
    timer_.async_wait(
        [self = shared_from_this(), gen = gen_](const ErrorCode& ec) {
          if (!ec && self->gen_ == gen && self->phase_ == Phase::kHeader)
            self->close();
        });
    beast::http::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
          self->OnHeader(ec);
        });
  }

  void OnHeader(const ErrorCode& ec) {
    if (phase_ != Phase::kHeader) return;  // closed meanwhile
    timer_.cancel();
    phase_ = Phase::kBody;
    if (ec) {
      ReadFailed(ec);
      return;
    }
    const auto& req = parser_->get();
    if (parser_->is_done()) {
      handle();
      return;
    }
    if (beast::iequals(req[beast::http::field::expect], "100-continue")) {
      raw_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(
          sock_, net::buffer(raw_),
          [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
            if (ec) {
              self->close();
              return;
            }
            self->ReadBody();
          });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    beast::http::async_read(
        sock_, buf_, *parser_,
        [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
          if (self->phase_ != Phase::kBody) return;
          if (ec) {
            self->ReadFailed(ec);
            return;
          }
          self->handle();
        });
  }

  // A request that could not be read: a peer that went away or timed out
  // is closed quietly, a malformed or oversized request gets an answer.
  void ReadFailed(const ErrorCode& ec) {
    namespace he = beast::http;
    if (ec == he::error::header_limit || ec == he::error::buffer_overflow) {
      ReplyAndClose("431 Request Header Fields Too Large");
    } else if (ec == he::error::body_limit) {
      ReplyAndClose("413 Request Entity Too Large");
    } else if (ec == he::error::end_of_stream ||
               ec == he::error::partial_message || !IsHttpParseError(ec)) {
      close();
    } else if (ec == he::error::bad_version && WellFormedVersion()) {
      ReplyAndClose("505 HTTP Version Not Supported");
    } else {
      ReplyAndClose("400 Bad Request");
    }
  }

  // Whether the request line the parser refused ends in a version of the
  // form HTTP/d.d, only not one this server speaks.
  bool WellFormedVersion() const {
    std::string_view b(static_cast<const char*>(buf_.data().data()),
                       buf_.size());
    size_t eol = b.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = b.substr(0, eol);
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view v = line.substr(sp + 1);
    return v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' &&
           v[5] <= '9' && v[6] == '.' && v[7] >= '0' && v[7] <= '9';
  }

  void ReplyAndClose(const char* status) {
    phase_ = Phase::kWriting;
    raw_ = CannedReply(status);
    net::async_write(
        sock_, net::buffer(raw_),
        [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
          if (ec || self->phase_ != Phase::kWriting) {
            self->close();
            return;
          }
          self->LingerClose();
        });
  }

  // Closes the sending side, then reads and drops what the client still
  // sends for a short while, so that the answer is not lost to a reset.
  void LingerClose() {
    phase_ = Phase::kLingering;
    if (srv_.stopping.load()) {
      close();
      return;
    }
    ErrorCode ig;
    sock_.shutdown(Tcp::socket::shutdown_send, ig);
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->close();
    });
    if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
    drain();
  }

  void drain() {
    sock_.async_read_some(
        net::buffer(*drain_),
        [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
          if (self->phase_ != Phase::kLingering) return;
          if (ec) {
            self->close();
            return;
          }
          self->drain();
        });
  }

  void handle() {
    phase_ = Phase::kHandling;
    req_ = parser_->release();
    parser_.reset();
    const bool head = req_.method() == beast::http::verb::head;

    Response res;
    res.version(11);
    if (req_.target() == "*" && req_.method() == beast::http::verb::options) {
      res.result(beast::http::status::ok);
      res.set(beast::http::field::content_length, "0");
    } else {
      try {
        srv_.handler(req_, res);
      } catch (const std::exception& e) {
        Log("http: panic serving %s: %s", RemoteText().c_str(), e.what());
        close();
        return;
      } catch (...) {
        Log("http: panic serving %s", RemoteText().c_str());
        close();
        return;
      }
      res.version(11);
      const unsigned st = res.result_int();
      if (st / 100 == 1 || st == 204 || st == 304) {
        // No body, and no length: a 304 must not announce one other than the
        // full representation's, and 1xx/204 carry none at all.
        res.body().clear();
        res.erase(beast::http::field::content_length);
        res.erase(beast::http::field::transfer_encoding);
      } else if (!(head && res.body().empty() && res.has_content_length())) {
        // HEAD: a handler may announce a length without producing the bytes.
        res.prepare_payload();
      }
    }
    if (res.find(beast::http::field::date) == res.end())
      res.set(beast::http::field::date, HttpDate());

    keep_ = req_.keep_alive() && res.keep_alive() && !closeAfter_ &&
            !srv_.stopping.load();
    if (keep_) {
      if (req_.version() < 11)
        res.set(beast::http::field::connection, "keep-alive");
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
      beast::http::async_write_header(sock_, *sr_, std::move(done));
    } else {
      beast::http::async_write(sock_, *sr_, std::move(done));
    }
  }

  void OnWritten(const ErrorCode& ec) {
    if (phase_ != Phase::kWriting) return;
    sr_.reset();
    res_ = {};
    if (ec || !keep_) {
      close();
      return;
    }
    WaitRequest();
  }

  std::string RemoteText() {
    ErrorCode ec;
    auto ep = sock_.remote_endpoint(ec);
    if (ec) return "?";
    return EndpointText(ep, false);
  }

  Server::Impl& srv_;
  Tcp::socket sock_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  Request req_;
  Response res_;
  std::optional<beast::http::response_serializer<beast::http::string_body>> sr_;
  std::string raw_;
  std::unique_ptr<std::array<char, 4096>> drain_;
  Phase phase_ = Phase::kIdle;
  uint64_t gen_ = 0;
  bool keep_ = false;
  bool closeAfter_ = false;
};

}  // namespace

std::optional<std::string> Server::Impl::listen() {
  HostPort hp = SplitHostPort(addr);
  if (!hp.err.empty()) return "listen tcp: " + hp.err;

  // The port: decimal digits with an optional sign, 0 picks a free one.
  int64_t port = 0;
  {
    std::string_view p = hp.port;
    bool neg = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    if (!hp.port.empty() && p.empty())
      return "listen tcp: lookup tcp/" + hp.port + ": unknown port";
    for (char c : p) {
      if (c < '0' || c > '9')
        return "listen tcp: lookup tcp/" + hp.port + ": unknown port";
      port = std::min<int64_t>(port * 10 + (c - '0'), 1 << 30);
    }
    if (neg) port = -port;
    if (port < 0 || port > 65535)
      return "listen tcp: address " + hp.port + ": invalid port";
  }

  net::ip::address ip;
  bool any_host = hp.host.empty();
  if (!any_host) {
    ErrorCode ec;
    ip = net::ip::make_address(hp.host, ec);
    if (ec) {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(hp.host.c_str(), nullptr, &hints, &res);
      if (rc != 0) {
        std::string why = (rc == EAI_NONAME || rc == EAI_NODATA)
                              ? "no such host"
                              : gai_strerror(rc);
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
          why[0] = static_cast<char>(why[0] - 'A' + 'a');
        return "listen tcp: lookup " + hp.host + ": " + why;
      }
      // Like the resolver of Go's listeners: the first IPv4 address, else the
      // first.
      const addrinfo* pick = nullptr;
      for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          pick = a;
          break;
        }
        if (!pick && a->ai_family == AF_INET6) pick = a;
      }
      if (pick && pick->ai_family == AF_INET) {
        ip = net::ip::address_v4(
            ntohl(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)
                      ->sin_addr.s_addr));
      } else if (pick) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
        net::ip::address_v6::bytes_type b;
        std::copy(std::begin(s6->sin6_addr.s6_addr),
                  std::end(s6->sin6_addr.s6_addr), b.begin());
        ip = net::ip::address_v6(b, s6->sin6_scope_id);
      }
      ::freeaddrinfo(res);
      if (!pick)
        return "listen tcp: lookup " + hp.host + ": no suitable address found";
    }
  }

  // An unspecified address (no host, 0.0.0.0 or ::) listens on IPv6 and
  // IPv4 at once where the host allows it.
  const bool wildcard = any_host || ip.is_unspecified();
  Tcp::endpoint shown(
      any_host ? net::ip::address(net::ip::address_v4::any()) : ip,
      static_cast<uint16_t>(port));
  listen_text = EndpointText(shown, any_host);
  Tcp::endpoint ep = shown;
  ErrorCode ec;
  if (wildcard) {
    ep = Tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      ErrorCode ig;
      acceptor.close(ig);
      ep = Tcp::endpoint(net::ip::address_v4::any(),
                         static_cast<uint16_t>(port));
      ec.clear();
      acceptor.open(ep.protocol(), ec);
    }
  } else {
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return "listen tcp " + listen_text + ": socket: " + ErrText(ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    ErrorCode ig;
    acceptor.close(ig);
    return "listen tcp " + listen_text + ": bind: " + ErrText(ec);
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ErrorCode ig;
    acceptor.close(ig);
    return "listen tcp " + listen_text + ": listen: " + ErrText(ec);
  }
  auto local = acceptor.local_endpoint(ec);
  if (!ec) {
    bound_port.store(local.port());
    listen_text =
        EndpointText(Tcp::endpoint(shown.address(), local.port()), any_host);
  }
  return std::nullopt;
}

void Server::Impl::DoAccept() {
  acceptor.async_accept(net::make_strand(ioc),
                        [this](const ErrorCode& ec, Tcp::socket sock) {
                          OnAccept(ec, std::move(sock));
                        });
}

void Server::Impl::OnAccept(const ErrorCode& ec, Tcp::socket sock) {
  if (!acceptor.is_open() || ec == net::error::operation_aborted) {
    FinishListener(std::nullopt);
    return;
  }
  if (ec) {
    if (IsTemporaryAcceptError(ec)) {
      // Out of descriptors and the like: back off and try again.
      accept_delay =
          accept_delay.count() == 0
              ? std::chrono::milliseconds(5)
              : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
      Log("http: Accept error: accept tcp %s: accept4: %s; retrying in %s",
          listen_text.c_str(), ErrText(ec).c_str(),
          accept_delay.count() >= 1000
              ? "1s"
              : absl::StrFormat("%dms", static_cast<int>(accept_delay.count()))
                    .c_str());
      accept_retry.expires_after(accept_delay);
      accept_retry.async_wait([this](const ErrorCode& e) {
        if (e || !acceptor.is_open()) {
          FinishListener(std::nullopt);
          return;
        }
        DoAccept();
      });
      return;
    }
    ErrorCode ig;
    acceptor.close(ig);
    FinishListener("accept tcp " + listen_text + ": accept4: " + ErrText(ec));
    return;
  }
  accept_delay = std::chrono::milliseconds(0);

  ErrorCode ig;
  sock.set_option(Tcp::no_delay(true), ig);
  // Keep-alive probes let the kernel find peers that vanished while idle.
  sock.set_option(net::socket_base::keep_alive(true), ig);
  int secs = 15;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs,
               sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs,
               sizeof secs);

  auto s = std::make_shared<Session>(*this, std::move(sock));
  if (AddConn(s)) {
    net::post(s->executor(), [s] { s->start(); });
  } else {
    s->close();
  }
  DoAccept();
}

// Runs on acceptStrand.
void Server::Impl::CloseListener() {
  ErrorCode ig;
  acceptor.close(ig);
  accept_retry.cancel();
  FinishListener(std::nullopt);
}

void Server::Impl::FinishListener(std::optional<std::string> err) {
  std::lock_guard lk(mu);
  if (listener_done) return;
  listener_done = true;
  serve_error = std::move(err);
  bound_port.store(0);
  cv.notify_all();
}

bool Server::Impl::AddConn(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu);
  if (shutting_down) return false;
  conns.emplace(s.get(), s);
  return true;
}

void Server::Impl::RemoveConn(Session* s) {
  std::lock_guard lk(mu);
  if (conns.erase(s) > 0 && conns.empty()) cv.notify_all();
}

Server::Server(std::string addr, Handler handler,
               std::chrono::nanoseconds header_timeout, int threads)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler),
                                   header_timeout, threads)) {}

Server::~Server() = default;

uint16_t Server::port() const { return impl_->bound_port.load(); }

std::optional<std::string> Server::run() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.shutting_down || m.listening) return std::nullopt;
  }
  if (auto err = m.listen()) return err;
  {
    std::lock_guard lk(m.mu);
    if (m.shutting_down) {
      ErrorCode ig;
      m.acceptor.close(ig);
      m.bound_port.store(0);
      return std::nullopt;
    }
    m.listening = true;
  }
  m.work.emplace(m.ioc.get_executor());
  for (int i = 0; i < m.nthreads; ++i) {
    m.pool.emplace_back([&m] {
      for (;;) {
        try {
          m.ioc.run();
          return;
        } catch (const std::exception& e) {
          Log("http: %s", e.what());
        }
      }
    });
  }
  m.accept_work.emplace(m.accept_ioc.get_executor());
  m.pool.emplace_back([&m] {
    for (;;) {
      try {
        m.accept_ioc.run();
        return;
      } catch (const std::exception& e) {
        Log("http: %s", e.what());
      }
    }
  });
  net::post(m.accept_strand, [&m] { m.DoAccept(); });

  std::unique_lock lk(m.mu);
  m.cv.wait(lk, [&] { return m.listener_done; });
  return m.serve_error;
}

bool Server::shutdown(Clock::time_point deadline) {
  Impl& m = *impl_;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(m.mu);
    m.shutting_down = true;
    m.stopping.store(true);
    if (m.listening) net::post(m.accept_strand, [&m] { m.CloseListener(); });
    for (auto& [p, w] : m.conns) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) net::post(s->executor(), [s] { s->OnShutdown(); });
  live.clear();

  // Wait for the connections to finish. The notice is repeated now and then:
  // it is idempotent, and it catches a connection that turned idle in a way
  // the first notice could not see (for example one that had just been
  // accepted when the stop came).
  for (;;) {
    std::unique_lock lk(m.mu);
    const auto until =
        std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
    if (m.cv.wait_until(lk, until, [&] { return m.conns.empty(); }))
      return true;
    for (auto& [p, w] : m.conns) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    if (Clock::now() >= deadline) break;
    lk.unlock();
    for (auto& s : live) net::post(s->executor(), [s] { s->OnShutdown(); });
    live.clear();
  }
  // Time is up: whatever is still open is cut off.
  for (auto& s : live) net::post(s->executor(), [s] { s->close(); });
  return false;
}

}  // namespace stormtap::http
