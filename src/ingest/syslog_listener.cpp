#include "ingest/syslog_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "base/error_text.h"
#include "base/log.h"
#include "base/mutex_lock.h"
#include "base/quote.h"
#include "base/resolve.h"
#include "ingest/syslog_message.h"

namespace stormtap {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kUdpBatch = 16;             // datagrams per recvmmsg
constexpr size_t kTcpReadSize = 256 * 1024;  // one read of one connection
constexpr int kUdpReceiveBuffer = 8 << 20;   // asked for; the host caps it
constexpr size_t kSenderSlots = 64;          // hosts counted per listener
constexpr size_t kSendersShown = 10;

// The host part of an address as text: "127.0.0.1", "::1"; an IPv4 address
// mapped into IPv6 shows as IPv4.
std::string HostText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf,
              sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
  }
  return buf;
}

// Where to bind: the address, whether it stands for every interface, and
// how to show it ("127.0.0.1:514", "[::1]:514", ":514").
struct BindPlan {
  SocketAddress addr;
  bool wildcard = false;
  std::string shown;
};

absl::StatusOr<BindPlan> PlanBind(const SyslogEndpoint& ep, const char* proto) {
  BindPlan plan;
  const std::string port_text = absl::StrFormat(":%u", ep.port);
  in_addr v4{};
  in6_addr v6{};
  auto set_v4 = [&](const in_addr& a) {
    auto* s = reinterpret_cast<sockaddr_in*>(&plan.addr.storage);
    s->sin_family = AF_INET;
    s->sin_port = htons(ep.port);
    s->sin_addr = a;
    plan.addr.size = sizeof(sockaddr_in);
    plan.wildcard = a.s_addr == htonl(INADDR_ANY);
  };
  auto set_v6 = [&](const in6_addr& a, uint32_t scope) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&plan.addr.storage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(ep.port);
    s->sin6_addr = a;
    s->sin6_scope_id = scope;
    plan.addr.size = sizeof(sockaddr_in6);
    plan.wildcard = IN6_IS_ADDR_UNSPECIFIED(&a);
  };
  if (ep.host.empty()) {
    set_v6(in6addr_any, 0);
  } else if (inet_pton(AF_INET, ep.host.c_str(), &v4) == 1) {
    set_v4(v4);
  } else if (inet_pton(AF_INET6, ep.host.c_str(), &v6) == 1) {
    set_v6(v6, 0);
  } else {
    absl::StatusOr<SocketAddress> found = ResolveHost(
        ep.host, ep.port,
        std::string_view(proto) == "udp" ? SOCK_DGRAM : SOCK_STREAM);
    if (!found.ok()) {
      return absl::UnavailableError(absl::StrFormat(
          "[syslog] listen %s: %s", proto, found.status().message()));
    }
    plan.addr = *found;
    if (plan.addr.family() == AF_INET) {
      plan.wildcard = reinterpret_cast<const sockaddr_in*>(plan.addr.get())
                          ->sin_addr.s_addr == htonl(INADDR_ANY);
    } else {
      plan.wildcard = IN6_IS_ADDR_UNSPECIFIED(
          &reinterpret_cast<const sockaddr_in6*>(plan.addr.get())->sin6_addr);
    }
  }
  if (ep.host.empty()) {
    plan.shown = port_text;
  } else {
    const std::string h = HostText(plan.addr.get());
    plan.shown = (plan.addr.storage.ss_family == AF_INET6 ? "[" + h + "]" : h) +
                 port_text;
  }
  return plan;
}

// The bound port of a socket.
uint16_t BoundPort(int fd) {
  SocketAddress a;
  a.size = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.size) != 0)
    return 0;
  if (a.storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

// Waits until fd is readable or the wake descriptor fires (or the timeout
// passes, -1: none). True when fd is readable.
bool WaitReadable(int fd, int wake_fd, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int n = ::poll(p, 2, timeout_ms);
  return n > 0 && p[1].revents == 0 && p[0].revents != 0;
}

}  // namespace

// What one read (a batch of datagrams, or one read of a TCP connection)
// adds up to, published at once: the counters, and the senders as runs of
// the same host.
struct SyslogListener::Batch {
  uint64_t received = 0;
  uint64_t unrecognised = 0;
  uint64_t too_long = 0;
  std::vector<std::pair<std::string, uint64_t>> runs;

  void CountSender(std::string_view host) {
    if (!runs.empty() && runs.back().first == host) {
      ++runs.back().second;
    } else {
      runs.emplace_back(std::string(host), 1);
    }
  }
};

// The sender's address as text, formatted only when it is needed: when a
// message names no host, or for a log line.
class SyslogListener::Peer {
 public:
  explicit Peer(const sockaddr* sa) : sa_(sa) {}
  explicit Peer(std::string_view text) : text_(text) {}
  std::string_view text() {
    if (text_.empty() && sa_ != nullptr) {
      owned_ = HostText(sa_);
      text_ = owned_;
    }
    return text_;
  }

 private:
  const sockaddr* sa_ = nullptr;
  std::string_view text_;
  std::string owned_;
};

// One accepted TCP connection.
struct SyslogListener::TcpPeer {
  TcpPeer(int fd, std::string peer, size_t max_message, Clock::time_point now)
      : fd(fd), peer(std::move(peer)), framer(max_message), last_message(now) {}
  int fd;
  std::string peer;  // the address: also what its share is counted by
  SyslogFramer framer;
  // When its last complete message arrived; before the first, the accept.
  Clock::time_point last_message;
  // When the frame the framer holds began (meaningless between frames).
  Clock::time_point frame_start;
};

SyslogListener::SyslogListener(const SyslogEndpoint& endpoint,
                               const SyslogLimits& limits, SyslogSink sink)
    : endpoint_(endpoint),
      limits_(limits),
      sink_(std::move(sink)),
      senders_(kSenderSlots) {}

SyslogListener::~SyslogListener() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

absl::StatusOr<std::unique_ptr<SyslogListener>> SyslogListener::Open(
    const SyslogEndpoint& endpoint, const SyslogLimits& limits,
    SyslogSink sink) {
  const bool udp = endpoint.transport == SyslogEndpoint::Transport::kUdp;
  const char* proto = udp ? "udp" : "tcp";
  absl::StatusOr<BindPlan> plan = PlanBind(endpoint, proto);
  if (!plan.ok()) return plan.status();

  std::unique_ptr<SyslogListener> l(
      new SyslogListener(endpoint, limits, std::move(sink)));
  const auto fail = [&](const char* op, int err) {
    return absl::UnavailableError(
        absl::StrFormat("[syslog] listen %s %s: %s: %s", proto, plan->shown, op,
                        ErrnoText(err)));
  };
  const int type =
      (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  // Every interface: IPv6 and IPv4 on one socket where the host allows it.
  l->fd_ = ::socket(plan->addr.storage.ss_family, type, 0);
  if (l->fd_ >= 0 && plan->wildcard &&
      plan->addr.storage.ss_family == AF_INET6) {
    const int off = 0;
    ::setsockopt(l->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (l->fd_ < 0 && plan->wildcard &&
      plan->addr.storage.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&plan->addr.storage);
    *s = sockaddr_in{};
    s->sin_family = AF_INET;
    s->sin_port = htons(endpoint.port);
    s->sin_addr.s_addr = htonl(INADDR_ANY);
    plan->addr.size = sizeof(sockaddr_in);
    l->fd_ = ::socket(AF_INET, type, 0);
  }
  if (l->fd_ < 0) return fail("socket", errno);
  const int on = 1;
  if (udp) {
    // Datagrams the kernel drops for want of room are counted and reported
    // with the next one read.
    ::setsockopt(l->fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    ::setsockopt(l->fd_, SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer,
                 sizeof kUdpReceiveBuffer);
  } else {
    ::setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(l->fd_, plan->addr.get(), plan->addr.size) != 0)
    return fail("bind", errno);
  if (!udp && ::listen(l->fd_, SOMAXCONN) != 0) return fail("listen", errno);
  l->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_fd_ < 0) return fail("eventfd", errno);

  l->port_ = BoundPort(l->fd_);
  std::string shown = plan->shown;
  shown.resize(shown.rfind(':'));
  l->listen_text_ = absl::StrFormat("%s://%s:%u", proto, shown, l->port_);
  return l;
}

void SyslogListener::Start(std::stop_token stop) {
  thread_ = std::jthread([this, stop](std::stop_token own) {
    // Either token, the process's or the thread's own, ends the thread and
    // wakes it out of its wait.
    std::stop_source either;
    const auto wake = [this, &either] {
      either.request_stop();
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    };
    std::stop_callback on_stop(stop, wake);
    std::stop_callback on_own(own, wake);
    Log("[syslog] escuchando en %s", listen_text_);
    if (endpoint_.transport == SyslogEndpoint::Transport::kUdp) {
      RunUdp(either.get_token());
    } else {
      RunTcp(either.get_token());
    }
  });
}

SyslogListenerStats SyslogListener::Stats() const {
  SyslogListenerStats s;
  s.listen = listen_text_;
  s.received = received_.load(std::memory_order_relaxed);
  s.unrecognised = unrecognised_.load(std::memory_order_relaxed);
  s.too_long = too_long_.load(std::memory_order_relaxed);
  s.kernel_drops = kernel_drops_.load(std::memory_order_relaxed);
  s.connections = connections_.load(std::memory_order_relaxed);
  MutexLock lock(&mu_);
  s.senders = senders_.Top(kSendersShown);
  return s;
}

void SyslogListener::HandleFrame(std::string_view frame, Peer& peer, Batch& b) {
  ++b.received;
  const std::optional<SyslogMessage> m = ParseSyslogMessage(frame);
  if (!m) {
    ++b.unrecognised;
    if (WorthLogging(++invalid_)) {
      Log("[syslog] %s: mensaje no válido de %s (%d en total): %s",
          listen_text_, peer.text(), invalid_, QuoteN(frame, 120));
    }
    return;
  }
  const std::string_view host = m->host.empty() ? peer.text() : m->host;
  b.CountSender(host);
  if (!sink_(m->message, host)) ++b.unrecognised;
}

void SyslogListener::CountTooLong(Peer& peer, bool cut, Batch& b) {
  ++b.received;
  ++b.too_long;
  if (WorthLogging(too_long_.load(std::memory_order_relaxed) + b.too_long)) {
    Log("[syslog] %s: mensaje de más de %d bytes de %s descartado%s",
        listen_text_, limits_.max_message, peer.text(),
        cut ? "; conexión cortada" : "");
  }
}

void SyslogListener::Publish(Batch& b) {
  if (b.received == 0) return;
  received_.fetch_add(b.received, std::memory_order_relaxed);
  unrecognised_.fetch_add(b.unrecognised, std::memory_order_relaxed);
  too_long_.fetch_add(b.too_long, std::memory_order_relaxed);
  if (!b.runs.empty()) {
    MutexLock lock(&mu_);
    for (const auto& [host, n] : b.runs) senders_.Add(host, n);
  }
  b.received = b.unrecognised = b.too_long = 0;
  b.runs.clear();
}

void SyslogListener::RunUdp(std::stop_token stop) {
  // One slot more than the longest message, so that a longer one shows.
  const size_t slot = limits_.max_message + 1;
  std::unique_ptr<char[]> bufs(new char[kUdpBatch * slot]);
  constexpr size_t kControl = CMSG_SPACE(sizeof(uint32_t));
  alignas(cmsghdr) char control[kUdpBatch][kControl];
  sockaddr_storage names[kUdpBatch];
  iovec iov[kUdpBatch];
  mmsghdr msgs[kUdpBatch];
  Batch b;
  while (!stop.stop_requested()) {
    if (!WaitReadable(fd_, wake_fd_, -1)) continue;
    // Drain what is queued, a batch at a time, then wait again.
    for (;;) {
      for (size_t i = 0; i < kUdpBatch; ++i) {
        iov[i] = {bufs.get() + i * slot, slot};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = kControl;
        msgs[i].msg_len = 0;
      }
      const int got = ::recvmmsg(fd_, msgs, kUdpBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i) {
        msghdr& h = msgs[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
             c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t drops = 0;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            kernel_drops_.store(drops, std::memory_order_relaxed);
          }
        }
        Peer peer(reinterpret_cast<const sockaddr*>(&names[i]));
        if (msgs[i].msg_len > limits_.max_message ||
            (h.msg_flags & MSG_TRUNC)) {
          CountTooLong(peer, false, b);
          continue;
        }
        HandleFrame(std::string_view(bufs.get() + i * slot, msgs[i].msg_len),
                    peer, b);
      }
      Publish(b);
      if (static_cast<size_t>(got) < kUdpBatch || stop.stop_requested()) break;
    }
  }
}

void SyslogListener::RunTcp(std::stop_token stop) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    Log("[syslog] %s: epoll: %s", listen_text_, ErrnoText(errno));
    return;
  }
  const auto watch = [ep](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  watch(fd_);
  watch(wake_fd_);

  absl::flat_hash_map<int, std::unique_ptr<TcpPeer>> peers;
  // Open connections per client address; an address goes with its last one.
  absl::flat_hash_map<std::string, int> per_address;
  const int share = SyslogAddressShare(limits_.max_connections);
  std::unique_ptr<char[]> buf(new char[kTcpReadSize]);
  Batch b;
  const auto close_peer = [&](int fd) {
    const auto it = peers.find(fd);
    if (it == peers.end()) return;
    const auto a = per_address.find(it->second->peer);
    if (a != per_address.end() && --a->second <= 0) per_address.erase(a);
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    peers.erase(it);
    connections_.store(static_cast<int64_t>(peers.size()),
                       std::memory_order_relaxed);
  };
  // The end of a stream: a line still held counts as a message.
  const auto finish = [&](TcpPeer& p) {
    p.framer.Finish([&](SyslogFramer::Event e, std::string_view frame) {
      Peer peer(p.peer);
      if (e == SyslogFramer::Event::kFrame) {
        HandleFrame(frame, peer, b);
      } else {
        ++b.received;
        ++b.unrecognised;
      }
    });
    Publish(b);
  };
  // The listener ends a connection (idle, a frame past its deadline, room
  // for a newcomer): a frame not yet whole is not handed on; it counts as
  // an unrecognised message.
  const auto cut_off = [&](int fd) {
    const auto it = peers.find(fd);
    if (it == peers.end()) return;
    it->second->framer.Finish([&](SyslogFramer::Event, std::string_view) {
      ++b.received;
      ++b.unrecognised;
    });
    Publish(b);
    close_peer(fd);
  };
  // One read of a connection, its frames handed on: kRead, kNothing when
  // nothing was waiting, kClosed when the connection is gone.
  enum class Served { kRead, kNothing, kClosed };
  const auto serve = [&](TcpPeer& p, Clock::time_point now) {
    const int fd = p.fd;
    const ssize_t got = ::read(fd, buf.get(), kTcpReadSize);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return Served::kNothing;
    if (got <= 0) {
      finish(p);
      close_peer(fd);
      return Served::kClosed;
    }
    Peer peer(p.peer);
    int too_long = 0;
    const uint64_t begun = p.framer.frames_begun();
    const bool go_on =
        p.framer.Feed(std::string_view(buf.get(), static_cast<size_t>(got)),
                      [&](SyslogFramer::Event e, std::string_view frame) {
                        if (e == SyslogFramer::Event::kFrame) {
                          HandleFrame(frame, peer, b);
                          p.last_message = now;
                        } else {
                          ++too_long;
                        }
                      });
    // A line that never ends is the last too-long message of its sender.
    for (int k = 1; k <= too_long; ++k)
      CountTooLong(peer, !go_on && k == too_long, b);
    Publish(b);
    if (!go_on) {
      close_peer(fd);
      return Served::kClosed;
    }
    // A frame held now that began in these bytes began now.
    if (!p.framer.at_boundary() && p.framer.frames_begun() != begun)
      p.frame_start = now;
    return Served::kRead;
  };
  // The connection idle the longest, of one address (or of all: empty).
  const auto idlest = [&](std::string_view address) {
    TcpPeer* found = nullptr;
    for (const auto& [fd, p] : peers) {
      if (!address.empty() && p->peer != address) continue;
      if (found == nullptr || p->last_message < found->last_message)
        found = p.get();
    }
    return found;
  };
  // Makes room for a newcomer from `address` when the listener is full or
  // the address holds its share: the connection idle the longest (of that
  // address, for its share) takes what it had already sent and is closed.
  const auto make_room = [&](const std::string& address,
                             Clock::time_point now) {
    const auto held = per_address.find(address);
    const bool at_share = held != per_address.end() && held->second >= share;
    if (!at_share && static_cast<int>(peers.size()) < limits_.max_connections)
      return;
    TcpPeer* victim = idlest(at_share ? address : std::string_view());
    if (victim == nullptr) return;
    const int fd = victim->fd;
    const std::string victim_peer = victim->peer;
    const int64_t quiet = std::chrono::duration_cast<std::chrono::seconds>(
                              now - victim->last_message)
                              .count();
    // What it sent before it goes still counts; a few reads at most.
    for (int k = 0; k < 4; ++k)
      if (serve(*victim, now) != Served::kRead) break;
    if (peers.contains(fd)) cut_off(fd);
    if (WorthLogging(++evicted_)) {
      if (at_share) {
        Log("[syslog] %s: %s ya tiene %d conexiones, su parte del máximo; se "
            "cierra la suya sin mensajes completos desde hace %d s (%d en "
            "total)",
            listen_text_, address, share, quiet, evicted_);
      } else {
        Log("[syslog] %s: %d conexiones abiertas, el máximo; se cierra la de "
            "%s, sin mensajes completos desde hace %d s, para admitir la de "
            "%s (%d en total)",
            listen_text_, limits_.max_connections, victim_peer, quiet, address,
            evicted_);
      }
    }
  };
  // How often deadlines are looked at (a few times per the shorter of the
  // idle time and the frame deadline, at most once a second).
  const bool close_idle = limits_.idle > std::chrono::nanoseconds::zero();
  const bool cut_slow =
      limits_.frame_deadline > std::chrono::nanoseconds::zero();
  std::chrono::nanoseconds tick = std::chrono::seconds(4);
  if (close_idle) tick = std::min(tick, limits_.idle);
  if (cut_slow) tick = std::min(tick, limits_.frame_deadline);
  const int sweep_ms = static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(tick).count() / 4,
      10, 1000));
  Clock::time_point next_sweep = Clock::now();
  epoll_event events[64];
  bool accept_paused = false;

  while (!stop.stop_requested()) {
    const int n = ::epoll_wait(ep, events, 64, sweep_ms);
    if (n < 0 && errno != EINTR) {
      Log("[syslog] %s: epoll: %s", listen_text_, ErrnoText(errno));
      break;
    }
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) continue;  // the loop condition sees the stop
      if (fd == fd_) {
        for (;;) {
          SocketAddress a;
          a.size = sizeof a.storage;
          const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a.storage),
                                  &a.size, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM) {
              // Out of descriptors: stop accepting until the next sweep.
              if (WorthLogging(++refused_))
                Log("[syslog] %s: accept: %s", listen_text_, ErrnoText(errno));
              ::epoll_ctl(ep, EPOLL_CTL_DEL, fd_, nullptr);
              accept_paused = true;
            }
            break;
          }
          std::string peer = HostText(a.get());
          if (limits_.max_connections <= 0) {
            ::close(c);
            if (WorthLogging(++refused_))
              Log("[syslog] %s: %d conexiones abiertas, el máximo; se "
                  "rechaza la de %s (%d en total)",
                  listen_text_, limits_.max_connections, peer, refused_);
            continue;
          }
          make_room(peer, now);
          if (!watch(c)) {
            ::close(c);
            continue;
          }
          ++per_address[peer];
          auto p = std::make_unique<TcpPeer>(c, std::move(peer),
                                             limits_.max_message, now);
          peers.emplace(c, std::move(p));
          connections_.store(static_cast<int64_t>(peers.size()),
                             std::memory_order_relaxed);
        }
        continue;
      }
      const auto it = peers.find(fd);
      if (it == peers.end()) continue;
      serve(*it->second, now);
    }
    if (now >= next_sweep) {
      next_sweep = now + std::chrono::milliseconds(sweep_ms);
      std::vector<int> idle, slow;
      for (const auto& [fd, p] : peers) {
        if (close_idle && now - p->last_message >= limits_.idle) {
          idle.push_back(fd);
        } else if (cut_slow && !p->framer.at_boundary() &&
                   now - p->frame_start >= limits_.frame_deadline) {
          slow.push_back(fd);
        }
      }
      for (int fd : idle) cut_off(fd);
      for (int fd : slow) {
        if (WorthLogging(++too_slow_)) {
          Log("[syslog] %s: %s no completó un mensaje en %d ms; conexión "
              "cortada (%d en total)",
              listen_text_, peers[fd]->peer,
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  limits_.frame_deadline)
                  .count(),
              too_slow_);
        }
        cut_off(fd);
      }
      if (accept_paused && watch(fd_)) accept_paused = false;
    }
  }
  for (const auto& [fd, p] : peers) ::close(fd);
  peers.clear();
  connections_.store(0, std::memory_order_relaxed);
  ::close(ep);
}

}  // namespace stormtap
