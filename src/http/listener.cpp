#include "http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/log.h"
#include "base/mutex_lock.h"
#include "http/listen_address.h"
#include "http/reply.h"
#include "http/session.h"

namespace stormtap::http {
namespace {

namespace net = boost::asio;
using Tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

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

// A send to a client that has gone must fail, not end the process: moving
// lent pages into a socket cannot ask for no signal as a plain send does, so
// SIGPIPE is ignored unless the program has its own handler for it.
void IgnoreBrokenPipe() {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

// The process's descriptor limit (1024 when it cannot be read or is
// infinite).
uint64_t DescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    return rl.rlim_cur;
  return 1024;
}

// Runs a context on the calling thread until it is stopped or runs out of
// work; an exception escaping a handler is logged and the loop goes on.
void RunContext(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      Log("http: %s", e.what());
    }
  }
}

// The connection cap: as given, or three quarters of the descriptor limit,
// which leaves descriptors for logs, files being served and accepting.
Server::Limits WithConnectionCap(Server::Limits limits) {
  if (limits.max_connections == 0) {
    limits.max_connections =
        static_cast<size_t>(std::max<uint64_t>(16, DescriptorLimit() / 4 * 3));
  }
  return limits;
}

// How long accepting pauses at most, while out of descriptors with no spare
// one or while a connection gives up its place for a newcomer, before it
// tries again (a connection that closes ends the pause sooner).
constexpr std::chrono::milliseconds kAcceptPause{200};

// A time out of descriptors ends once accepting has not failed for want of
// them for this long: descriptors freed and taken again within it are one
// time, logged as one line.
constexpr std::chrono::milliseconds kDescriptorQuiet{1000};

}  // namespace

Listener::Listener(std::string addr, Handler handler, Server::Limits limits,
                   int threads, ServerObserver* observer)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      limits_(WithConnectionCap(limits)),
      shortest_limit_(std::min({limits_.header, limits_.body, limits_.idle,
                                limits_.write_stall, limits_.handshake})),
      nthreads_(threads > 0
                    ? threads
                    : std::max(2, static_cast<int>(
                                      std::thread::hardware_concurrency()))),
      observer_(observer),
      answer_budget_(limits_.answer_budget, Server::kSmallAnswerBytes),
      pipes_(PagePipePool::CapFor(DescriptorLimit())),
      ioc_(nthreads_),
      accept_ioc_(1),
      accept_strand_(net::make_strand(accept_ioc_)),
      acceptor_(accept_strand_),
      accept_retry_(accept_strand_),
      episode_timer_(accept_strand_) {}

Listener::~Listener() {
  accept_ioc_.stop();
  ioc_.stop();
  pool_.clear();  // joins
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

absl::Status Listener::Listen() {
  absl::StatusOr<ListenAddress> where = ResolveListenAddress(addr_);
  if (!where.ok()) return where.status();
  const uint16_t port = where->port;
  const bool any_host = where->any_host;

  // An unspecified address (no host, 0.0.0.0 or ::) listens on IPv6 and
  // IPv4 at once where the host allows it.
  const bool wildcard = any_host || where->ip.is_unspecified();
  const Tcp::endpoint shown(where->ip, port);
  listen_text_ = EndpointText(shown, any_host);
  Tcp::endpoint ep = shown;
  ErrorCode ec;
  if (wildcard) {
    ep = Tcp::endpoint(net::ip::address_v6::any(), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      ErrorCode ig;
      acceptor_.close(ig);
      ep = Tcp::endpoint(net::ip::address_v4::any(), port);
      ec.clear();
      acceptor_.open(ep.protocol(), ec);
    }
  } else {
    acceptor_.open(ep.protocol(), ec);
  }
  const auto fail = [&](const char* step) {
    ErrorCode ig;
    acceptor_.close(ig);
    return absl::UnavailableError(absl::StrCat(
        "listen tcp ", listen_text_, ": ", step, ": ", ErrorText(ec)));
  };
  if (ec) return fail("socket");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Accepting may also be done by hand, when out of descriptors: it must
  // never wait.
  acceptor_.non_blocking(true, ec);
  if (ec) return fail("listen");
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto local = acceptor_.local_endpoint(ec);
  if (!ec) {
    bound_port_.store(local.port());
    listen_text_ =
        EndpointText(Tcp::endpoint(shown.address(), local.port()), any_host);
  }
  return absl::OkStatus();
}

void Listener::DoAccept() {
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](const ErrorCode& ec, Tcp::socket sock) {
                           OnAccept(ec, std::move(sock));
                         });
}

void Listener::OnAccept(const ErrorCode& ec, Tcp::socket sock) {
  if (!acceptor_.is_open() || ec == net::error::operation_aborted) {
    FinishListener(absl::OkStatus());
    return;
  }
  if (ec && ec.category() == boost::system::system_category() &&
      (ec.value() == EMFILE || ec.value() == ENFILE)) {
    OutOfDescriptors();
    return;
  }
  if (ec) {
    if (IsTemporaryAcceptError(ec)) {
      // Short of memory and the like: back off and try again.
      accept_delay_ =
          accept_delay_.count() == 0
              ? std::chrono::milliseconds(5)
              : std::min(accept_delay_ * 2, std::chrono::milliseconds(1000));
      Log("http: Accept error: accept tcp %s: accept4: %s; retrying in %s",
          listen_text_.c_str(), ErrorText(ec).c_str(),
          accept_delay_.count() >= 1000
              ? "1s"
              : absl::StrFormat("%dms", accept_delay_.count()).c_str());
      accept_retry_.expires_after(accept_delay_);
      accept_retry_.async_wait([this](const ErrorCode& e) {
        if (e || !acceptor_.is_open()) {
          FinishListener(absl::OkStatus());
          return;
        }
        DoAccept();
      });
      return;
    }
    ErrorCode ig;
    acceptor_.close(ig);
    FinishListener(absl::UnavailableError(absl::StrCat(
        "accept tcp ", listen_text_, ": accept4: ", ErrorText(ec))));
    return;
  }
  accept_delay_ = std::chrono::milliseconds(0);

  ErrorCode ig;
  sock.set_option(Tcp::no_delay(true), ig);
  // Keep-alive probes let the kernel find peers that vanished while idle.
  sock.set_option(net::socket_base::keep_alive(true), ig);
  int secs = 15;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs,
               sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs,
               sizeof secs);

  // The connection is counted before a session is made for it: one the
  // server has no room for is answered here and closed at once, so open
  // sockets never outnumber the cap.
  std::shared_ptr<Session> give_up;
  switch (Admit(&give_up)) {
    case Admission::kStopping:
      break;
    case Admission::kRefused:
      Refuse(sock.native_handle());
      break;
    case Admission::kAdmitted: {
      auto s = std::make_shared<Session>(
          *this, std::move(sock), tls_ != nullptr ? tls_->Current() : nullptr);
      if (AddConn(s)) {
        net::post(s->executor(), [s] { s->Start(); });
      } else {
        s->Close();
      }
      break;
    }
  }
  if (give_up) {
    // The newcomer holds the place of one still closing: the next accept
    // waits until it has (or a short while, should it have turned busy).
    // The pause begins first, so that its close cannot come before it.
    PauseAccepting();
    net::post(give_up->executor(), [give_up] { give_up->CloseIfIdle(); });
    return;
  }
  // sock, when not handed on, closes here.
  DoAccept();
}

void Listener::Refuse(int fd) {
  if (observer_) observer_->AnsweredByServer(503);
  // What the client has sent already is read first, so that closing does not
  // reset the connection and lose the answer before the client reads it.
  std::array<char, 4096> drop;
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, drop.data(), drop.size(), MSG_DONTWAIT) <= 0) break;
  }
  // A TLS client could not read a plain answer: it is only closed.
  if (tls_ == nullptr) {
    const std::string reply = CannedReply("503 Service Unavailable");
    (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::shutdown(fd, SHUT_WR);
}

// Out of descriptors: the connection waiting first cannot even be accepted.
// The spare descriptor kept for this is given up for a moment to accept it
// and answer it "503 Service Unavailable" at once, so that clients are told
// rather than left waiting; without the spare, accepting pauses until a
// connection closes or a short while has passed. One line is logged per
// episode, when it ends, with how many were turned away.
void Listener::OutOfDescriptors() {
  if (!out_of_descriptors_) {
    out_of_descriptors_ = true;
    descriptor_refusals_ = 0;
    descriptor_episode_start_ = Clock::now();
  }
  NoteDescriptorFailure();
  if (spare_fd_ >= 0) {
    ::close(spare_fd_);
    spare_fd_ = -1;
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Refuse(fd);
      ::close(fd);
      ++descriptor_refusals_;
    }
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd_ >= 0) {
      DoAccept();
      return;
    }
  }
  // No descriptor in reserve: another thread took the one given up for a
  // moment. One held by a connection still sending its headers is taken
  // back; its close resumes accepting, and the reserve is made again first.
  ReclaimDescriptor();
  PauseAccepting();
}

bool Listener::ReclaimDescriptor() {
  std::shared_ptr<Session> oldest;
  {
    MutexLock lk(&mu_);
    oldest = EarliestLocked(&Session::header_since);
  }
  if (oldest == nullptr) return false;
  net::post(oldest->executor(), [oldest] { oldest->CloseIfInHeader(); });
  return true;
}

void Listener::PauseAccepting() {
  accept_paused_.store(true);
  accept_retry_.expires_after(kAcceptPause);
  accept_retry_.async_wait([this](const ErrorCode& e) {
    if (e == net::error::operation_aborted && acceptor_.is_open()) return;
    ResumeAccepting();
  });
}

void Listener::ResumeAccepting() {
  if (!accept_paused_.exchange(false)) return;
  accept_retry_.cancel();
  if (!acceptor_.is_open()) {
    FinishListener(absl::OkStatus());
    return;
  }
  if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  DoAccept();
}

void Listener::NoteDescriptorFailure() {
  last_descriptor_failure_ = Clock::now();
  if (!episode_timer_armed_) WaitDescriptorQuiet();
}

void Listener::WaitDescriptorQuiet() {
  episode_timer_armed_ = true;
  episode_timer_.expires_at(last_descriptor_failure_ + kDescriptorQuiet);
  episode_timer_.async_wait([this](const ErrorCode& ec) {
    episode_timer_armed_ = false;
    if (ec || !out_of_descriptors_) return;
    // Failed again meanwhile: a quiet second after that failure.
    if (Clock::now() - last_descriptor_failure_ < kDescriptorQuiet) {
      WaitDescriptorQuiet();
      return;
    }
    EndDescriptorEpisode();
  });
}

void Listener::EndDescriptorEpisode() {
  if (!out_of_descriptors_) return;
  out_of_descriptors_ = false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      last_descriptor_failure_ - descriptor_episode_start_)
                      .count();
  Log("http: límite de descriptores alcanzado en %s: %d conexiones "
      "rechazadas con 503 durante %s",
      listen_text_.c_str(), descriptor_refusals_,
      absl::FormatDuration(absl::Milliseconds(ms)).c_str());
}

// Runs on accept_strand_.
void Listener::CloseListener() {
  ErrorCode ig;
  acceptor_.close(ig);
  accept_retry_.cancel();
  episode_timer_.cancel();
  accept_paused_.store(false);
  EndDescriptorEpisode();
  if (spare_fd_ >= 0) {
    ::close(spare_fd_);
    spare_fd_ = -1;
  }
  FinishListener(absl::OkStatus());
}

void Listener::FinishListener(absl::Status err) {
  MutexLock lk(&mu_);
  if (listener_done_) return;
  listener_done_ = true;
  serve_error_ = std::move(err);
  bound_port_.store(0);
}

// Only the accept strand adds connections, so a place found here is still
// free when AddConn takes it.
Listener::Admission Listener::Admit(std::shared_ptr<Session>* give_up) {
  MutexLock lk(&mu_);
  if (shutting_down_) return Admission::kStopping;
  if (conns_.size() < limits_.max_connections) return Admission::kAdmitted;
  // Full: the connection idle the longest makes room, one at a time. While
  // one is still closing, its place is taken already: a newcomer then is
  // turned away, so that open sockets never outnumber the cap by more than
  // the one being accepted.
  if (!giving_up_.empty()) return Admission::kRefused;
  *give_up = EarliestLocked(&Session::idle_since);
  if (*give_up == nullptr) return Admission::kRefused;
  giving_up_.insert(give_up->get());
  return Admission::kAdmitted;
}

bool Listener::AddConn(const std::shared_ptr<Session>& s) {
  MutexLock lk(&mu_);
  if (shutting_down_) return false;
  conns_.emplace(s.get(), s);
  // Told under the lock, so that its close can never be told first.
  if (observer_) observer_->ConnectionOpened();
  return true;
}

void Listener::RemoveConn(Session* s) {
  bool resume = false;
  {
    MutexLock lk(&mu_);
    giving_up_.erase(s);
    if (conns_.erase(s) > 0) {
      if (observer_) observer_->ConnectionClosed();
      resume = true;
    }
  }
  // A descriptor is free again: accepting resumes if it had paused for one.
  if (resume && accept_paused_.load())
    net::post(accept_strand_, [this] { ResumeAccepting(); });
}

std::shared_ptr<Session> Listener::EarliestLocked(int64_t (Session::*since)()
                                                      const) const {
  std::shared_ptr<Session> earliest;
  int64_t first = 0;
  for (const auto& [p, w] : conns_) {
    const int64_t t = (p->*since)();
    if (t != 0 && (first == 0 || t < first)) {
      if (auto live = w.lock()) {
        first = t;
        earliest = std::move(live);
      }
    }
  }
  return earliest;
}

std::vector<std::shared_ptr<Session>> Listener::LiveSessions() const {
  std::vector<std::shared_ptr<Session>> live;
  live.reserve(conns_.size());
  for (const auto& [p, w] : conns_) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  return live;
}

int Listener::ReplayHeaderDeadlinesForTest() {
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lk(&mu_);
    live = LiveSessions();
  }
  int in_header = 0;
  for (auto& s : live) {
    std::promise<bool> done;
    net::post(s->executor(), [&done, s] {
      done.set_value(s->ReplayPreviousHeaderDeadlineForTest());
    });
    if (done.get_future().get()) ++in_header;
  }
  return in_header;
}

absl::Status Listener::Run() {
  {
    MutexLock lk(&mu_);
    if (shutting_down_ || listening_) return absl::OkStatus();
  }
  IgnoreBrokenPipe();
  if (absl::Status st = Listen(); !st.ok()) return st;
  {
    MutexLock lk(&mu_);
    if (shutting_down_) {
      ErrorCode ig;
      acceptor_.close(ig);
      bound_port_.store(0);
      return absl::OkStatus();
    }
    listening_ = true;
  }
  work_.emplace(ioc_.get_executor());
  for (int i = 0; i < nthreads_; ++i)
    pool_.emplace_back([this] { RunContext(ioc_); });
  accept_work_.emplace(accept_ioc_.get_executor());
  pool_.emplace_back([this] { RunContext(accept_ioc_); });
  net::post(accept_strand_, [this] { DoAccept(); });

  MutexLock lk(&mu_);
  Await(&mu_, absl::Condition(this, &Listener::ListenerDoneSeen));
  return serve_error_;
}

bool Listener::Shutdown(Clock::time_point deadline) {
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lk(&mu_);
    shutting_down_ = true;
    stopping_.store(true);
    if (listening_) net::post(accept_strand_, [this] { CloseListener(); });
    live = LiveSessions();
  }
  for (auto& s : live) net::post(s->executor(), [s] { s->OnShutdown(); });
  live.clear();

  // Wait for the connections to finish. The notice is repeated now and then:
  // it is idempotent, and it catches a connection that turned idle in a way
  // the first notice could not see (for example one that had just been
  // accepted when the stop came).
  for (;;) {
    {
      MutexLock lk(&mu_);
      const auto until =
          std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
      if (AwaitWithTimeout(&mu_,
                           absl::Condition(this, &Listener::NoConnectionsSeen),
                           absl::FromChrono(until - Clock::now())))
        return true;
      live = LiveSessions();
    }
    if (Clock::now() >= deadline) break;
    for (auto& s : live) net::post(s->executor(), [s] { s->OnShutdown(); });
    live.clear();
  }
  // Time is up: whatever is still open is cut off.
  for (auto& s : live) net::post(s->executor(), [s] { s->Close(); });
  return false;
}

}  // namespace stormtap::http
