#include "ingest/syslog_listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  // True when the peer closed the connection (reads its end within 5 s).
  static bool ClosedByPeer(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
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
  const int a = Connect();
  Send(a, "1001 " + std::string(1001, 'x') + "7 <13>ok1");
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  EXPECT_EQ(listener_->Stats().too_long, 1u);

  // Two open: a third is closed at once.
  const int b = Connect();
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 2; }));
  const int c = Connect();
  EXPECT_TRUE(ClosedByPeer(c));
  ::close(c);

  // A line that never ends is cut off at the limit.
  Send(b, std::string(600, 'y'));
  Send(b, std::string(600, 'y'));
  EXPECT_TRUE(ClosedByPeer(b));
  ::close(b);
  EXPECT_EQ(listener_->Stats().too_long, 2u);

  // A quiet sender is let go once the idle time has passed.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByPeer(a));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  ::close(a);
  ASSERT_TRUE(WaitFor([&] { return listener_->Stats().connections == 0; }));
  EXPECT_EQ(listener_->Stats().received, 3u);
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
