#include "ingest/syslog_listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;
using Transport = SyslogEndpoint::Transport;
using ::testing::HasSubstr;

// Polls cond until it holds or five seconds pass.
template <class F>
bool WaitFor(F cond) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A listener on a free loopback port whose sink records what it gets and
// recognises messages that start with "ok".
class ListenerTest : public ::testing::Test {
 protected:
  struct Got {
    std::string message, host;
    bool operator==(const Got&) const = default;
  };

  void Open(Transport t, SyslogLimits limits = {}) {
    auto l =
        SyslogListener::Open({t, "127.0.0.1", 0}, limits,
                             [this](std::string_view m, std::string_view h) {
                               std::unique_lock lock(mu_);
                               if (held_) ++stalls_;
                               cv_.wait(lock, [&] { return !held_; });
                               got_.push_back({std::string(m), std::string(h)});
                               return m.substr(0, 2) == "ok";
                             });
    ASSERT_TRUE(l.ok()) << l.status();
    listener_ = std::move(*l);
    listener_->Start(stop_.get_token());
  }

  std::vector<Got> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t count() { return got().size(); }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }

  sockaddr_in Addr() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Connects from `from` (any 127.0.0.0/8 address is the loopback's own).
  int Connect(const char* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      EXPECT_EQ(
          ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local),
          0);
    }
    const sockaddr_in a = Addr();
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a),
              0);
    return fd;
  }
  static void Send(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // True when the peer closed the connection (reads its end, or a reset
  // when the bytes sent last were not read, within 5 s).
  static bool ClosedByPeer(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  ~ListenerTest() override {
    Hold(false);
    listener_.reset();
  }

  std::stop_source stop_;
  std::unique_ptr<SyslogListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int stalls_ = 0;  // times the sink waited for Hold(false)
  std::vector<Got> got_;
};

TEST_F(ListenerTest, TcpBothFramingsHostsAndCounts) {
  Open(Transport::kTcp);
  EXPECT_EQ(listener_->listen_text(),
            "tcp://127.0.0.1:" + std::to_string(listener_->port()));
  const int fd = Connect();
  const std::string m1 = "<190>1 2025-06-14T10:15:02Z web1 nginx - - - ok one";
  Send(fd, std::to_string(m1.size()) + " " + m1);
  Send(fd, "<190>Jun 14 10:15:03 web2 nginx: ok two\n");
  Send(fd, "<13>no host, not ok\n");
  Send(fd, "garbage without a PRI\n");
  Send(fd, "<13>ok, the end of the stream ends it");
  ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().received == 5; }));
  EXPECT_EQ(got(), (std::vector<Got>{
                       {"ok one", "web1"},
                       {"ok two", "web2"},
                       {"no host, not ok", "127.0.0.1"},
                       {"ok, the end of the stream ends it", "127.0.0.1"}}));
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 0; }));
  const SyslogListenerStats s = listener_->Stats();
  EXPECT_EQ(s.unrecognised, 2u);
  EXPECT_EQ(s.too_long, 0u);
  EXPECT_EQ(s.senders, (std::vector<SyslogSender>{
                           {"127.0.0.1", 2}, {"web1", 1}, {"web2", 1}}));
}

TEST_F(ListenerTest, TcpLimits) {
  SyslogLimits limits;
  limits.max_message = 1000;
  limits.max_connections = 2;
  limits.idle = 300ms;
  Open(Transport::kTcp, limits);

  // A counted frame over the limit is skipped; the connection goes on.
  const int a = Connect("127.0.0.2");
  Send(a, "1001 " + std::string(1001, 'x') + "7 <13>ok1");
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().too_long == 1; }));

  // Two open, full: a third is admitted and the one without a complete
  // message for the longest (b, which never sent one) is closed for it.
  const int b = Connect("127.0.0.3");
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 2; }));
  Send(a, "<13>ok2\n");
  ASSERT_TRUE(WaitFor([&] { return count() == 2; }));
  const int c = Connect("127.0.0.4");
  EXPECT_TRUE(ClosedByPeer(b));
  ::close(b);
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 2; }));

  // A line that never ends is cut off at the limit.
  Send(c, std::string(600, 'y'));
  Send(c, std::string(600, 'y'));
  EXPECT_TRUE(ClosedByPeer(c));
  ::close(c);
  EXPECT_EQ(listener_->Stats().too_long, 2u);

  // A quiet sender is let go once the idle time has passed.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByPeer(a));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  ::close(a);
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 0; }));
  EXPECT_EQ(listener_->Stats().received, 4u);
}

// Sends `head`, then `unit` every 20 ms until the listener closes the
// connection.
class Trickler {
 public:
  Trickler(int fd, std::string unit, std::string head = "")
      : fd_(fd), thread_([this, unit, head](std::stop_token stop) {
          ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
          while (!stop.stop_requested() &&
                 ::send(fd_, unit.data(), unit.size(), MSG_NOSIGNAL) > 0) {
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Trickler() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::jthread thread_;
};

// Bytes that keep coming do not keep a sender: a frame must be whole within
// its deadline, and a sender must complete a message within the idle time.
TEST_F(ListenerTest, TricklersAreClosed) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds idle, frame_deadline;
    std::string head, unit;  // sent once, then again and again
    uint64_t received;       // messages, a cut frame among them
    size_t handed;           // messages handed on, all recognised
  } cases[] = {
      {"a line a byte at a time", 60s, 300ms, "<13>", "x", 1, 0},
      {"a counted frame a byte at a time", 60s, 300ms, "100 ", "x", 1, 0},
      {"line feeds between frames only", 300ms, 60s, "", "\n", 0, 0},
      {"a message, then line feeds only", 300ms, 60s, "<13>ok\n", "\n", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyslogLimits limits;
    limits.idle = c.idle;
    limits.frame_deadline = c.frame_deadline;
    Open(Transport::kTcp, limits);
    {
      Trickler t(Connect(), c.unit, c.head);
      EXPECT_TRUE(ClosedByPeer(t.fd()));
    }
    ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 0; }));
    const SyslogListenerStats s = listener_->Stats();
    EXPECT_EQ(s.received, c.received);
    EXPECT_EQ(count(), c.handed);
    EXPECT_EQ(s.unrecognised, c.received - c.handed);
    listener_.reset();
    got_.clear();
  }
}

// Every slot held by senders that trickle: a real sender is admitted in the
// place of the one idle the longest, and every line it sends arrives.
TEST_F(ListenerTest, TricklersCannotLockOutARealSender) {
  SyslogLimits limits;
  limits.max_connections = 16;  // 8 per address
  limits.idle = 2s;
  limits.frame_deadline = 1500ms;
  Open(Transport::kTcp, limits);
  std::vector<std::unique_ptr<Trickler>> tricklers;
  for (int i = 0; i < 16; ++i) {
    // Half trickle a line, half only line feeds; from two addresses.
    tricklers.push_back(std::make_unique<Trickler>(
        Connect(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"), i < 8 ? "z" : "\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 16; }));

  const int real = Connect("127.0.0.1");
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i)
    Send(real, "<13>ok line " + std::to_string(i) + "\n");
  ASSERT_TRUE(WaitFor([&] { return count() == kLines; }));
  const std::vector<Got> all = got();
  for (int i = 0; i < kLines; ++i)
    EXPECT_EQ(all[i].message, "ok line " + std::to_string(i));

  // The tricklers all go by their deadlines; the counts add up: every
  // message received is a line of the real sender or a cut frame.
  for (const auto& t : tricklers) EXPECT_TRUE(ClosedByPeer(t->fd()));
  ::close(real);
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 0; }));
  const SyslogListenerStats s = listener_->Stats();
  EXPECT_EQ(s.received - s.unrecognised, static_cast<uint64_t>(kLines));
  EXPECT_LE(s.unrecognised, 8u);  // at most one cut frame per line trickler
  EXPECT_EQ(s.too_long, 0u);
}

// One address holds at most half the slots: beyond that its own connection
// idle the longest makes room, and the others' are left alone.
TEST_F(ListenerTest, OneAddressHoldsItsShare) {
  SyslogLimits limits;
  limits.max_connections = 4;  // 2 per address
  Open(Transport::kTcp, limits);
  const int other = Connect("127.0.0.2");  // idle the longest of all
  const int a1 = Connect("127.0.0.3");
  const int a2 = Connect("127.0.0.3");
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 3; }));
  Send(a1, "<13>ok a1\n");
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  const int a3 = Connect("127.0.0.3");
  EXPECT_TRUE(ClosedByPeer(a2));
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 3; }));
  for (int fd : {other, a1, a3}) Send(fd, "<13>ok still open\n");
  ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
  EXPECT_TRUE(WaitFor([&] { return listener_->Stats().received == 4; }));
  for (int fd : {other, a1, a2, a3}) ::close(fd);
}

TEST_F(ListenerTest, UdpEveryDatagramIsReceivedOrCountedAsDropped) {
  Open(Transport::kUdp);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Addr();
  const auto send = [&](std::string_view m) {
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  };
  send("<13>Jun 14 10:15:02 web1 nginx: ok first");
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  EXPECT_EQ(got()[0], (Got{"ok first", "web1"}));

  // With the sink stalled, a burst overflows the socket's receive queue.
  Hold(true);
  send("<13>ok stalls the listener");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu_);
    return stalls_ == 1;
  }));
  const std::string filler = "<13>ok " + std::string(1000, 'z');
  constexpr int kBurst = 20000;  // 20 MB: beyond any receive buffer here
  for (int i = 0; i < kBurst; ++i) send(filler);
  Hold(false);
  // Drops are reported with the next datagram read after them: send one
  // more until it gets through the drained queue.
  int tries = 0;
  while (tries < 100) {
    ++tries;
    send("<13>ok last");
    const auto end = std::chrono::steady_clock::now() + 200ms;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      seen = got().back().message == "ok last";
    }
    if (seen) break;
  }
  const SyslogListenerStats s = listener_->Stats();
  EXPECT_GT(s.kernel_drops, 0u);
  EXPECT_EQ(s.received + s.kernel_drops, 2u + kBurst + tries);
  EXPECT_EQ(s.unrecognised, 0u);
  ::close(fd);
}

TEST(SyslogListenerOpen, AddressInUseReadsLikeTheHttpServer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  auto l = SyslogListener::Open(
      {Transport::kTcp, "127.0.0.1", port}, {},
      [](std::string_view, std::string_view) { return true; });
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.status().message(),
            "[syslog] listen tcp 127.0.0.1:" + std::to_string(port) +
                ": bind: address already in use");
  auto v6 = SyslogListener::Open(
      {Transport::kUdp, "::1", port}, {},
      [](std::string_view, std::string_view) { return true; });
  if (v6.ok()) {
    EXPECT_EQ((*v6)->listen_text(), "udp://[::1]:" + std::to_string(port));
  } else {
    EXPECT_THAT(std::string(v6.status().message()),
                HasSubstr("[syslog] listen udp [::1]:"));
  }
  ::close(fd);
}

}  // namespace
}  // namespace stormtap
