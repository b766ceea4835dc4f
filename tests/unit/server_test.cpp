#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "store/store.h"

using namespace std::chrono_literals;
using stormtap::http::Handler;
using stormtap::http::Request;
using stormtap::http::Response;
using stormtap::http::Server;
using Clock = std::chrono::steady_clock;

namespace {

// A connections answer without its server_time, which follows the clock.
std::string WithoutTime(const std::string& body) {
  const auto at = body.find(",\"server_time\":");
  return at == std::string::npos ? body : body.substr(0, at);
}

// A blocking loopback client whose every wait is bounded.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(s.size()));
  }

  // Sends without asserting; false once the connection has been reset.
  bool TrySend(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(s.size());
  }

  // Reads until the peer closes or the time runs out; closed tells which.
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    auto end = Clock::now() + limit;
    if (closed) *closed = false;
    while (Clock::now() < end) {
      if (!ReadSome(out, end)) {
        if (closed) *closed = true;
        break;
      }
    }
    return out;
  }

  // One response: its headers, then Content-Length bytes of body unless
  // noBody. Empty when nothing complete arrived in time.
  std::string ReadResponse(bool no_body = false,
                           std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    size_t whole = std::string::npos;  // the response's size, once known
    for (;;) {
      if (whole == std::string::npos) {
        const size_t h = pending_.find("\r\n\r\n");
        if (h != std::string::npos) {
          size_t len = 0;
          const size_t cl = pending_.find("Content-Length: ");
          if (!no_body && cl != std::string::npos && cl < h)
            len = std::stoul(pending_.substr(cl + 16));
          whole = h + 4 + len;
        }
      }
      if (whole != std::string::npos && pending_.size() >= whole) {
        std::string r = pending_.substr(0, whole);
        pending_.erase(0, whole);
        return r;
      }
      if (Clock::now() >= end || !ReadSome(pending_, end)) return {};
    }
  }

  // Reads and drops n bytes (those already read first); how many it got
  // before the peer closed or the time ran out.
  size_t Skip(size_t n, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    size_t got = 0;
    for (;;) {
      const size_t take = std::min(n - got, pending_.size());
      pending_.erase(0, take);
      got += take;
      if (got == n || Clock::now() >= end || !ReadSome(pending_, end))
        return got;
    }
  }

  // Reads everything until the peer closes or resets the connection, or
  // the time runs out; *ended tells whether it ended.
  size_t Drain(std::chrono::milliseconds limit, bool* ended) {
    size_t total = 0;
    *ended = false;
    const auto end = Clock::now() + limit;
    char buf[65536];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *ended = true;
        break;
      }
      total += static_cast<size_t>(n);
    }
    return total;
  }

  // True when the server closes the connection within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    bool closed = false;
    ReadAll(limit, &closed);
    return closed;
  }

 private:
  // False at end of stream or error.
  bool ReadSome(std::string& out, Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - Clock::now())
                    .count();
    if (left <= 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A client that reads an answer slowly but steadily: 8 KiB every 200 ms,
// until the end; with `stop_after`, it stops reading after that many bytes
// for `stop_for`, then takes what is left at once. Its receive buffer is
// small and its segments are as on a real link, so that each read lets the
// server send more (on loopback, with 64 KiB segments, the window would open
// only every few seconds) while the server's socket, filled at the start,
// lets it write again only after seconds.
// Returns the bytes got before the server closed.
std::string SlowRead(uint16_t port, const std::string& request,
                     size_t stop_after = SIZE_MAX,
                     std::chrono::milliseconds stop_for = 0ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int mss = 1400;
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  int rcvbuf = 8 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto end = Clock::now() + 200s;
    char buf[8192];
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      const bool stops = got.size() < stop_after &&
                         got.size() + static_cast<size_t>(n) >= stop_after;
      got.append(buf, static_cast<size_t>(n));
      if (stops) {
        std::this_thread::sleep_for(stop_for);
      } else if (got.size() < stop_after) {
        std::this_thread::sleep_for(200ms);
      }
    }
  }
  ::close(fd);
  return got;
}

// An open file's bytes, as the static files handler reads them, from memory.
class StringSource : public stormtap::http::ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  absl::StatusOr<size_t> ReadSome(int64_t off, char* out,
                                  size_t n) const override {
    const size_t at = std::min(static_cast<size_t>(off), bytes_.size());
    const size_t take = std::min(n, bytes_.size() - at);
    std::memcpy(out, bytes_.data() + at, take);
    return take;
  }

 private:
  std::string bytes_;
};

// A server on a free loopback port, served by a thread of its own.
class ServerTest : public ::testing::Test {
 protected:
  void start(Handler h, std::chrono::nanoseconds header_timeout = 10s,
             stormtap::http::ServerObserver* observer = nullptr) {
    Server::Limits limits;
    limits.header = header_timeout;
    start(std::move(h), limits, 2, observer);
  }
  void start(Handler h, const Server::Limits& limits, int threads = 2,
             stormtap::http::ServerObserver* observer = nullptr) {
    server_.emplace("127.0.0.1:0", std::move(h), limits, threads, observer);
    result_ = std::async(std::launch::async, [this] { return server_->Run(); });
    auto end = Clock::now() + 5s;
    while (server_->port() == 0 && Clock::now() < end)
      std::this_thread::sleep_for(2ms);
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(Clock::now() + 1s);
    if (result_.valid()) result_.wait();
  }

  // A handler that names what it saw in its answer.
  static Handler echo() {
    return [](const Request& req, Response& res) {
      res.result(200);
      res.set("X-Handler", "yes");
      res.body() =
          std::string(req.method_string()) + " " + std::string(req.target());
    };
  }

  std::optional<Server> server_;
  std::future<absl::Status> result_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveServesRequestsInTurnWithLengthAndDate) {
  start(echo());
  Client c(port_);
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r1 = c.ReadResponse();
  EXPECT_EQ(r1.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r1;
  EXPECT_NE(r1.find("Content-Length: 6\r\n"), std::string::npos) << r1;
  EXPECT_NE(r1.find("\r\nDate: "), std::string::npos) << r1;
  EXPECT_EQ(r1.substr(r1.size() - 6), "GET /a");
  // Two pipelined requests on the same connection.
  c.send(
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /cc HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /b"));
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /cc"));
}

TEST_F(ServerTest, HeadSendsTheLengthOfTheBodyButNoBody) {
  start(echo());
  Client c(port_);
  c.send(
      "HEAD /abc HTTP/1.1\r\nHost: x\r\n\r\nGET /z HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  std::string head = c.ReadResponse(/*noBody=*/true);
  EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos)
      << head;  // "HEAD /abc"
  // The next bytes on the wire are the second response, not a body.
  std::string next = c.ReadResponse();
  EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
  EXPECT_TRUE(next.ends_with("GET /z")) << next;
}

TEST_F(ServerTest, SharedPartsAreSentAsTheyLieAndKeptUntilSent) {
  // The answer's text, then pieces of memory another owner holds (larger
  // than a socket's buffer, and more pieces than one write gathers, so that
  // sending takes several writes), then the tail; the owner is let go once
  // the answer is done with it. Lendable blocks are sent by lending their
  // pages to the kernel; a piece outside them, among them, is copied.
  for (const bool lend : {false, true}) {
    SCOPED_TRACE(lend ? "lent" : "copied");
    std::weak_ptr<const void> held;
    std::string want;
    start([&held, &want, lend](const Request&, Response& res) {
      std::string b;
      for (int i = 0; b.size() < 3 * 1024 * 1024; ++i)
        b += "{\"n\":" + std::to_string(i) + "},";
      auto part = std::make_shared<stormtap::http::SharedPart>();
      constexpr size_t kBlock = 64 * 1024;
      const size_t mapped = (b.size() + kBlock - 1) / kBlock * kBlock;
      void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(at, MAP_FAILED);
      char* const bytes = static_cast<char*>(at);
      std::memcpy(bytes, b.data(), b.size());
      static const std::string kAside = "{\"aside\":true},";
      const std::string_view all(bytes, b.size());
      want = "[";
      for (size_t off = 0; off < all.size(); off += 16384) {
        part->pieces.push_back(all.substr(off, 16384));
        want += part->pieces.back();
        if (off == 1024 * 1024) {
          part->pieces.push_back(kAside);
          want += kAside;
        }
      }
      part->pieces.push_back({});  // an empty piece is skipped
      part->tail = "]";
      want += "]";
      if (lend) {
        for (size_t off = 0; off < mapped; off += kBlock)
          part->blocks.push_back(bytes + off);
        part->block_bytes = kBlock;
        part->lendable = true;
      }
      auto owner = std::shared_ptr<const void>(at, [mapped](const void* p) {
        ::munmap(const_cast<void*>(p), mapped);
      });
      held = owner;
      part->owner = std::move(owner);
      res.result(200);
      res.body() = "[";
      res.body().set_shared(std::move(part));
    });
    Client c(port_);
    c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = c.ReadResponse();
    EXPECT_NE(r.find("Content-Length: " + std::to_string(want.size()) + "\r\n"),
              std::string::npos)
        << r.substr(0, 200);
    ASSERT_GE(r.size(), want.size());
    EXPECT_TRUE(r.substr(r.size() - want.size()) == want);
    // HEAD announces the same length and sends none of it.
    c.send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = c.ReadResponse(/*noBody=*/true);
    EXPECT_NE(
        head.find("Content-Length: " + std::to_string(want.size()) + "\r\n"),
        std::string::npos);
    // Both answers are done: nothing holds the bytes any more.
    const auto end = Clock::now() + 5s;
    while (!held.expired() && Clock::now() < end)
      std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(held.expired());
    TearDown();
    server_.reset();
  }
}

TEST_F(ServerTest, StoredRecordsSentWithoutACopyOutliveTheStoreMovingOn) {
  // A large read is sent from the store's segments by lending their pages to
  // the kernel, which reads them until the client has taken the bytes: here
  // after the server is done with the answer, once the store has dropped
  // those records and written many more.
  auto store = stormtap::NewStoreForTest(400, 30s, 10, 4096).value();
  const auto add = [&store](int from, int to) {
    for (int i = from; i < to; ++i) {
      stormtap::Conn c;
      c.ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      c.path = "/page/" + std::to_string(i) + std::string(i % 97, 'x');
      c.status = 200 + i % 300;
      store->Add(c);
    }
  };
  add(0, 400);
  const std::string want = WithoutTime(stormtap::ConnectionsDocument(
      store->Read("", 0, 0), stormtap::NowLocal()));
  stormtap::Config cfg;
  cfg.no_web = true;
  start(stormtap::Routes(*store, cfg));
  Client c(port_);
  c.send("GET /api/connections?since=0 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer fits in the sockets' buffers: give the server time to be done
  // with it before the store moves on.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(store->DropOldest(1.0), 400);
  add(400, 2400);  // wraps the buffer five times
  const std::string r = c.ReadResponse();
  const size_t body = r.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << r.substr(0, 200);
  EXPECT_GT(r.size() - body, stormtap::Store::kLendFromBytes);
  EXPECT_TRUE(WithoutTime(r.substr(body + 4)) == want);
}

TEST_F(ServerTest, LentRecordsOfTwoReadersOutliveTheStoreMovingOn) {
  // Two readers at different places, one far behind (the oldest 200
  // records) and one near the live end (the newest 210), both sent large
  // answers by lending the store's pages, in either order: no segment lent
  // to either is written again while the answers are in flight, also when
  // the reader behind reads last.
  const struct Case {
    const char* name;
    bool lagging_last;
  } cases[] = {{"the reader behind reads last", true},
               {"the reader near the live end reads last", false}};
  const std::string lagging = "GET /api/connections?since=0&limit=200";
  const std::string near_end = "GET /api/connections?since=190";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto store = stormtap::NewStoreForTest(400, 30s, 10, 4096).value();
    const auto add = [&store](int from, int to) {
      for (int i = from; i < to; ++i) {
        stormtap::Conn c;
        c.ip =
            "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        c.path = "/page/" + std::to_string(i) + std::string(i % 97, 'x');
        c.status = 200 + i % 300;
        store->Add(c);
      }
    };
    add(0, 400);
    const std::string want_lagging = WithoutTime(stormtap::ConnectionsDocument(
        store->Read("", 0, 200), stormtap::NowLocal()));
    const std::string want_near = WithoutTime(stormtap::ConnectionsDocument(
        store->Read("", 190, 0), stormtap::NowLocal()));
    stormtap::Config cfg;
    cfg.no_web = true;
    start(stormtap::Routes(*store, cfg));
    Client first(port_), second(port_);
    // Each read is done before the next is asked: the order is the case's.
    const auto ask = [&store](Client& c, const std::string& get,
                              uint64_t records) {
      const uint64_t before = store->Stats().served;
      c.send(get + " HTTP/1.1\r\nHost: x\r\n\r\n");
      const auto end = Clock::now() + 10s;
      while (store->Stats().served < before + records && Clock::now() < end)
        std::this_thread::sleep_for(2ms);
      ASSERT_EQ(store->Stats().served, before + records);
    };
    ask(first, tc.lagging_last ? near_end : lagging,
        tc.lagging_last ? 210 : 200);
    ask(second, tc.lagging_last ? lagging : near_end,
        tc.lagging_last ? 200 : 210);
    // Both answers fit in the sockets' buffers: give the server time to be
    // done with them before the store moves on.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(store->DropOldest(1.0), 400);
    add(400, 2400);  // wraps the buffer five times
    Client& lagging_client = tc.lagging_last ? second : first;
    Client& near_client = tc.lagging_last ? first : second;
    for (auto [client, want] : {std::pair{&lagging_client, &want_lagging},
                                std::pair{&near_client, &want_near}}) {
      const std::string r = client->ReadResponse();
      const size_t body = r.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << r.substr(0, 200);
      EXPECT_GT(r.size() - body, stormtap::Store::kLendFromBytes);
      EXPECT_TRUE(WithoutTime(r.substr(body + 4)) == *want);
    }
    TearDown();
    server_.reset();
  }
}

TEST_F(ServerTest, AsteriskTarget) {
  start(echo());
  Client c(port_);
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("X-Handler"), std::string::npos) << r;
  // Any other method with "*" is the handler's to answer.
  c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.ReadResponse();
  EXPECT_NE(r.find("X-Handler: yes"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("GET *")) << r;
}

TEST_F(ServerTest, ConnectionEndsWhenEitherSideAsks) {
  start([](const Request& req, Response& res) {
    res.result(200);
    if (req.target() == "/close") res.set("Connection", "close");
    res.body() = "x";
  });
  struct Case {
    const char* request;
    bool closes;
    // The Connection header the answer must carry ("" for none).
    const char* connection;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET /close HTTP/1.1\r\nHost: x\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, ""},
      // An HTTP/1.0 client only keeps a connection the answer says is kept.
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
  };
  for (const Case& k : cases) {
    Client c(port_);
    c.send(k.request);
    std::string r = c.ReadResponse();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << k.request << r;
    const size_t at = r.find("\r\nConnection: ");
    const std::string connection =
        at == std::string::npos
            ? ""
            : r.substr(at + 14, r.find("\r\n", at + 2) - at - 14);
    EXPECT_EQ(connection, k.connection) << k.request << r;
    if (!k.closes) {
      // Kept: the next request on the same connection is served.
      c.send(k.request);
      EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\nx")) << k.request;
    }
    EXPECT_EQ(c.ClosedWithin(k.closes ? 2000ms : 200ms), k.closes) << k.request;
  }
}

TEST_F(ServerTest, UnreadableRequestsGetTheServersOwnAnswerAndAClose) {
  std::atomic<int> calls{0};
  start([&](const Request&, Response& res) {
    ++calls;
    res.result(200);
  });
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " +
           std::string(Server::kMaxHeaderBytes, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "400 Bad Request"},
      {"GET\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(Server::kMaxBodyBytes + 1) + "\r\n\r\n",
       "413 Request Entity Too Large"},
  };
  for (const Case& k : cases) {
    Client c(port_);
    c.send(k.request);
    bool closed = false;
    std::string r = c.ReadAll(3000ms, &closed);
    EXPECT_EQ(r, "HTTP/1.1 " + k.status +
                     "\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\nConnection: close\r\n\r\n" +
                     k.status)
        << k.request.substr(0, 40);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls.load(), 0);
}

// Framing the server would have to guess at is refused with 400 and a
// close, so that nothing after it is read as a request of its own.
TEST_F(ServerTest, AmbiguousFramingIsRefused) {
  std::atomic<int> calls{0};
  start([&](const Request&, Response& res) {
    ++calls;
    res.result(200);
    res.body() = "served";
  });
  const std::string smuggled = "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n";
  // One answer, 400, and a close: the request behind is never read.
  const auto expect_refused = [](Client& c, const char* what) {
    bool closed = false;
    EXPECT_EQ(c.ReadAll(3000ms, &closed),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request")
        << what;
    EXPECT_TRUE(closed) << what;
  };
  const char* refused[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \"chunked\"\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, "
      "identity\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
      "Content-Length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 5\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
      // HTTP/1.0 has no chunked coding: its framing would be a guess.
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      // Field lines folded onto the one before, with a space or a tab; a
      // fold can hide a Transfer-Encoding that a proxy would not have seen.
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n Transfer-Encoding: "
      "chunked\r\nContent-Length: 0\r\n\r\n",
      "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
  };
  for (const char* request : refused) {
    Client c(port_);
    c.send(request + smuggled);
    expect_refused(c, request);
  }
  // Folded lines that arrive in pieces, the fold itself last.
  {
    Client c(port_);
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n");
    std::this_thread::sleep_for(100ms);
    c.send(" b\r\n\r\n" + smuggled);
    expect_refused(c, "a fold sent apart");
  }
  EXPECT_EQ(calls.load(), 0);

  // What stays accepted: chunked last, one Host, no Host in HTTP/1.0.
  const char* accepted[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
      "Transfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      // What follows the header section is not a field line.
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n\r\n  x",
  };
  for (const char* request : accepted) {
    Client c(port_);
    c.send(request);
    const std::string r = c.ReadResponse();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << request << r;
    EXPECT_TRUE(r.ends_with("served")) << request << r;
  }
}

// Each phase of a connection ends at its own deadline, counted from events
// the client controls; the bounds leave room for a loaded machine.
TEST_F(ServerTest, EveryPhaseHasADeadline) {
  Server::Limits limits;
  limits.idle = 400ms;
  limits.body = 400ms;
  limits.write_stall = 400ms;
  limits.answer_budget = uint64_t{1} << 30;
  const std::string big(48 << 20, 'b');
  start(
      [&](const Request& req, Response& res) {
        res.result(200);
        res.body() = req.target() == "/big" ? big : std::string("x");
      },
      limits);
  struct Case {
    const char* what;
    std::string send;
  } cases[] = {
      {"no byte after the accept", ""},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a body that stalls",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"},
      {"no body after 100 Continue",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
       "Expect: 100-continue\r\n\r\n"},
  };
  for (const Case& k : cases) {
    const auto t0 = Clock::now();
    Client c(port_);
    if (!k.send.empty()) c.send(k.send);
    bool closed = false;
    c.ReadAll(30000ms, &closed);
    EXPECT_TRUE(closed) << k.what;
    EXPECT_GE(Clock::now() - t0, limits.idle) << k.what;
  }

  // An answer the client stops taking is abandoned: the client, reading
  // again well after the limit, gets only part of it before the close.
  Client slow(port_);
  slow.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing for ten times the limit.
  std::this_thread::sleep_for(4000ms);
  bool ended = false;
  const size_t got = slow.Drain(30000ms, &ended);
  EXPECT_TRUE(ended);
  EXPECT_LT(got, big.size());
}

// The write-stall deadline counts from the last byte the client took, not
// from the last write the socket allowed: a client taking 40 KB/s gets the
// whole of a large answer, be it copied, lent from shared pages or read
// from a file, although the socket lets the server write again only long
// after the deadline; a client that stops reading is still cut off.
TEST_F(ServerTest, SlowButSteadyReadersGetTheWholeAnswer) {
  constexpr size_t kSize = 640 * 1024;
  std::string bytes;
  for (int i = 0; bytes.size() < kSize; ++i)
    bytes += "{\"n\":" + std::to_string(i) + "},";
  bytes.resize(kSize);
  constexpr size_t kBlock = 64 * 1024;
  void* at = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(at, MAP_FAILED);
  std::memcpy(at, bytes.data(), kSize);
  std::shared_ptr<const void> pages(
      at, [](const void* p) { ::munmap(const_cast<void*>(p), kSize); });
  Server::Limits limits;
  limits.write_stall = 2s;
  start(
      [&](const Request& req, Response& res) {
        res.result(200);
        if (req.target() == "/copied") {
          res.body() = bytes;
        } else if (req.target() == "/lent") {
          auto part = std::make_shared<stormtap::http::SharedPart>();
          const char* const base = static_cast<const char*>(pages.get());
          for (size_t off = 0; off < kSize; off += kBlock) {
            part->pieces.emplace_back(base + off, kBlock);
            part->blocks.push_back(base + off);
          }
          part->block_bytes = kBlock;
          part->lendable = true;
          part->owner = pages;
          res.body().set_shared(std::move(part));
        } else {
          auto part = std::make_shared<stormtap::http::FilePart>();
          part->source = std::make_shared<StringSource>(bytes);
          part->spans.push_back({"", 0, static_cast<int64_t>(kSize)});
          res.body().set_file(std::move(part));
        }
      },
      limits, /*threads=*/4);
  const char* const kinds[] = {"/copied", "/lent", "/file"};
  std::vector<std::future<std::string>> got;
  for (const char* kind : kinds) {
    got.push_back(std::async(std::launch::async, [this, kind] {
      return SlowRead(port_, std::string("GET ") + kind +
                                 " HTTP/1.1\r\nHost: x\r\nConnection: "
                                 "close\r\n\r\n");
    }));
  }
  // Meanwhile, one that reads a little, then stops for four times the
  // limit, is cut off.
  const std::string stopped = SlowRead(
      port_, "GET /lent HTTP/1.1\r\nHost: x\r\n\r\n", 64 * 1024, 4000ms);
  EXPECT_LT(stopped.size(), kSize);
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string r = got[i].get();
    const size_t body = r.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << kinds[i];
    EXPECT_EQ(r.size() - body - 4, kSize) << kinds[i];
    EXPECT_TRUE(r.substr(body + 4) == bytes) << kinds[i];
  }
}

// A body that stalls is given up at the body's own deadline, not at the idle
// one: told apart by order, against a connection that has sent nothing since
// before and is held to the longer idle deadline.
TEST_F(ServerTest, AStalledBodyEndsAtTheBodyDeadline) {
  Server::Limits limits;
  limits.body = 300ms;
  limits.idle = 5s;
  start(echo(), limits);
  Client idle(port_);
  const char* const stalls[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
      "Expect: 100-continue\r\n\r\n",
  };
  for (const char* request : stalls) {
    Client c(port_);
    c.send(request);
    EXPECT_TRUE(c.ClosedWithin(30000ms)) << request;
    EXPECT_FALSE(idle.ClosedWithin(100ms)) << request;
  }
  // The idle one is held to its own deadline.
  EXPECT_TRUE(idle.ClosedWithin(30000ms));
}

// A full server gives up an idle connection for a new one, and turns a new
// one away only when none is idle. Busy connections sit in a handler that
// says when it is entered, so what is busy is never left to timing.
TEST_F(ServerTest, AFullServerMakesRoomFromIdleConnections) {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  Server::Limits limits;
  limits.max_connections = 3;
  start(
      [&](const Request& req, Response& res) {
        res.result(200);
        res.body() = std::string(req.target());
        if (req.target() != "/hold") return;
        std::unique_lock lk(mu);
        ++held;
        cv.notify_all();
        cv.wait_for(lk, 20s, [&] { return release; });
      },
      limits, /*threads=*/4);
  const auto wait_held = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return held == n; });
  };
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

  Client idle(port_);
  idle.send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse().ends_with("/idle"));
  Client busy1(port_);
  busy1.send(hold);
  ASSERT_TRUE(wait_held(1));
  Client busy2(port_);
  busy2.send(hold);
  ASSERT_TRUE(wait_held(2));

  // Full: the idle one makes room for the newcomer. The server counts a
  // connection idle only once it is done with its answer, which the client
  // may see first: a newcomer turned away that early tries again.
  std::optional<Client> fresh;
  std::string r;
  for (int i = 0; i < 50; ++i) {
    fresh.emplace(port_);
    fresh->send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
    r = fresh->ReadResponse();
    if (!r.starts_with("HTTP/1.1 503")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(r.ends_with("/fresh")) << r;
  EXPECT_TRUE(idle.ClosedWithin(3000ms));

  // Full and none idle: the newcomer is turned away.
  fresh->send(hold);
  ASSERT_TRUE(wait_held(3));
  Client refused(port_);
  bool closed = false;
  r = refused.ReadAll(3000ms, &closed);
  EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r;
  EXPECT_TRUE(closed);

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (Client* c : {&busy1, &busy2, &*fresh})
    EXPECT_TRUE(c->ReadResponse().ends_with("/hold"));
}

// Answers held in memory while they are written share a budget: a large
// answer that does not fit is refused with 503, a small one always fits,
// and the budget is given back when an answer is done.
TEST_F(ServerTest, LargeAnswersBeyondTheBudgetAreRefused) {
  Server::Limits limits;
  limits.answer_budget = 48 << 20;
  const std::string big(32 << 20, 'b');
  start(
      [&](const Request& req, Response& res) {
        res.result(200);
        res.body() = req.target() == "/big" ? big : std::string("small");
      },
      limits);
  Client holder(port_);
  holder.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first bytes show the answer is being written (and held).
  ASSERT_FALSE(holder.ReadResponse(/*no_body=*/true).empty());

  Client other(port_);
  other.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string refused = other.ReadResponse();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
      << refused.substr(0, 200);
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_TRUE(refused.ends_with("503 Service Unavailable\n"));
  other.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.ReadResponse().ends_with("small"));

  // Once the first answer has been taken in full, the budget is back (the
  // server gives it back just after its last byte left, hence the retries).
  EXPECT_EQ(holder.Skip(big.size(), 30000ms), big.size());
  std::string again;
  for (int i = 0; i < 50; ++i) {
    other.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    again = other.ReadResponse(false, 30000ms);
    if (!again.starts_with("HTTP/1.1 503")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again.substr(0, 200);
}

// An answer of at most kSmallAnswerBytes is small and always fits, also in
// a budget that is full; one byte more is held to the budget.
TEST_F(ServerTest, TheSmallAnswerSizeIsTheBoundaryOfTheBudget) {
  Server::Limits limits;
  limits.answer_budget = 0;  // full before any answer
  start(
      [](const Request& req, Response& res) {
        res.result(200);
        res.body() =
            std::string(std::stoul(std::string(req.target()).substr(1)), 's');
      },
      limits);
  const struct Case {
    uint64_t bytes;
    bool fits;
  } cases[] = {
      {Server::kSmallAnswerBytes - 1, true},
      {Server::kSmallAnswerBytes, true},
      {Server::kSmallAnswerBytes + 1, false},
  };
  Client c(port_);
  for (const Case& k : cases) {
    c.send("GET /" + std::to_string(k.bytes) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = c.ReadResponse();
    SCOPED_TRACE(k.bytes);
    if (k.fits) {
      EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.substr(0, 200);
      EXPECT_TRUE(r.ends_with("\r\n\r\n" + std::string(k.bytes, 's')));
    } else {
      EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
          << r.substr(0, 200);
    }
  }
}

TEST_F(ServerTest, SharedBlocksCountOnceAgainstTheBudget) {
  // Two answers sending from the same blocks hold them once; an answer from
  // other blocks of the same size no longer fits.
  Server::Limits limits;
  limits.answer_budget = 48 << 20;
  constexpr size_t kBlock = 16 << 20;
  const auto same = std::make_shared<const std::string>(2 * kBlock, 's');
  const auto other = std::make_shared<const std::string>(2 * kBlock, 'o');
  start(
      [&](const Request& req, Response& res) {
        const auto& bytes = req.target() == "/same" ? same : other;
        auto part = std::make_shared<stormtap::http::SharedPart>();
        part->owner = bytes;
        part->pieces = {std::string_view(*bytes)};
        part->blocks = {bytes->data(), bytes->data() + kBlock};
        part->block_bytes = kBlock;
        res.result(200);
        res.body().set_shared(std::move(part));
      },
      limits);
  Client first(port_), second(port_), third(port_);
  first.send("GET /same HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(first.ReadResponse(/*no_body=*/true).empty());
  second.send("GET /same HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string shared = second.ReadResponse(/*no_body=*/true);
  EXPECT_EQ(shared.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << shared;
  third.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string refused = third.ReadResponse();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
      << refused.substr(0, 200);
  EXPECT_EQ(first.Skip(2 * kBlock, 30000ms), 2 * kBlock);
  EXPECT_EQ(second.Skip(2 * kBlock, 30000ms), 2 * kBlock);
  // Both done: the blocks are let go and the other answer fits.
  std::string again;
  for (int i = 0; i < 50; ++i) {
    third.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    again = third.ReadResponse(false, 30000ms);
    if (!again.starts_with("HTTP/1.1 503")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again.substr(0, 200);
}

TEST_F(ServerTest, RequestBodyReachesTheHandler) {
  start([](const Request& req, Response& res) {
    res.result(200);
    res.body() = req.body();
  });
  Client c(port_);
  c.send(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: "
      "100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(true), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\nhello"));
}

TEST_F(ServerTest, HeaderTimeLimitStartsAtTheFirstByte) {
  // Long enough that a loaded machine never makes a complete header miss it;
  // every bound below is measured from sends this test makes.
  constexpr auto kLimit = 1500ms;
  start(echo(), kLimit);
  // Connected before the stalled header starts: one that has sent nothing,
  // and one idle between requests.
  Client fresh(port_);
  Client idle(port_);
  idle.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(idle.ReadResponse().empty());

  // A header that stalls is cut off, never before the limit has passed since
  // its first byte (which left after t0).
  Client slow(port_);
  const auto t0 = Clock::now();
  slow.send("GET / HTTP/1.1\r\nHo");
  ASSERT_TRUE(slow.ClosedWithin(30s));
  EXPECT_GE(Clock::now() - t0, kLimit);

  // By now the other two have waited longer than the limit, untimed: each
  // still gets its answer.
  fresh.send("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(fresh.ReadResponse(false, 30s).ends_with("GET /fresh"));
  EXPECT_TRUE(idle.ReadResponse(false, 30s).ends_with("GET /idle"));
}

// A timer expiry left over from an earlier request reaches the connection
// late, after a later request has begun; it must not cut that request off
// before its own deadline.
TEST_F(ServerTest, ALateHeaderDeadlineSparesTheNextRequest) {
  start(echo());
  Client c(port_);
  c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadResponse().ends_with("GET /1"));
  c.send("GET /2 HTTP/1.1\r\nHo");
  // Delivered once the server reads the second request's headers.
  const auto end = Clock::now() + 10s;
  while (server_->ReplayHeaderDeadlinesForTest() == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  c.send("st: x\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /2"));
}

TEST_F(ServerTest, LingerAfterAnErrorReplyEnds) {
  start(echo());
  Client c(port_);
  c.send("GET\r\n\r\n");
  const std::string r = c.ReadResponse(/*no_body=*/true);
  ASSERT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r;
  // The server reads and drops what the client still sends only for a short
  // while: a client that writes one byte every 100 ms sees the connection
  // reset well within the bound, never later.
  const auto t0 = Clock::now();
  bool reset = false;
  while (!reset && Clock::now() - t0 < 5s) {
    std::this_thread::sleep_for(100ms);
    reset = !c.TrySend("x");
  }
  EXPECT_TRUE(reset);
  EXPECT_LT(Clock::now() - t0, 3s);
}

// What the server reports to an observer: each connection opened and closed
// once, a header cut off by the deadline, and the answers it gives itself.
TEST_F(ServerTest, ObserverHearsOfConnectionsAndOwnAnswers) {
  struct Counts : stormtap::http::ServerObserver {
    std::atomic<int> opened{0}, closed{0}, cut{0};
    std::mutex mu;
    std::vector<unsigned> answered;
    void ConnectionOpened() override { ++opened; }
    void ConnectionClosed() override { ++closed; }
    void HeaderDeadlineCut() override { ++cut; }
    void AnsweredByServer(unsigned status) override {
      std::lock_guard lk(mu);
      answered.push_back(status);
    }
  } counts;
  start(echo(), 300ms, &counts);
  {
    Client keep(port_);
    keep.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(keep.ReadResponse().empty());
    keep.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(keep.ReadResponse().empty());
    Client slow(port_);
    slow.send("GET / HTTP/1.1\r\nHo");
    EXPECT_TRUE(slow.ClosedWithin(3000ms));
    Client bad(port_);
    bad.send("GET\r\n\r\n");
    EXPECT_TRUE(bad.ClosedWithin(3000ms));
    EXPECT_EQ(counts.opened, 3);
  }
  auto end = Clock::now() + 3s;
  while (counts.closed < 3 && Clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(counts.closed, 3);
  EXPECT_EQ(counts.cut, 1);
  std::lock_guard lk(counts.mu);
  EXPECT_EQ(counts.answered, (std::vector<unsigned>{200, 400}));
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndTheListenerAtOnce) {
  start(echo());
  Client idle(port_);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(idle.ReadResponse().empty());
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  const uint16_t port = port_;

  auto t0 = Clock::now();
  EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s));
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_EQ(result_.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(result_.get().ok());
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
  EXPECT_TRUE(silent.ClosedWithin(1000ms));
  Client late(port);
  EXPECT_FALSE(late.connected());
}

// Between requests a connection waits for a readiness notice, and such a
// notice can be stale (left from bytes a read already took); that happens
// most often when a request comes in two segments. A connection woken so
// must stay idle: a stop closes it at once instead of waiting for a request
// that never comes.
TEST_F(ServerTest, StopClosesIdleConnectionsWhateverWokeThem) {
  start(echo());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 500; ++i) {
    auto c = std::make_unique<Client>(port_);
    ASSERT_TRUE(c->connected());
    c->send("GET /a HTTP/1.1\r\nHost: x\r\n");
    c->send("\r\n");
    ASSERT_TRUE(c->ReadResponse().ends_with("GET /a"));
    clients.push_back(std::move(c));
  }
  const auto t0 = Clock::now();
  EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s));
  EXPECT_LT(Clock::now() - t0, 2s);
  for (auto& c : clients) EXPECT_TRUE(c->ClosedWithin(1000ms));
}

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinish) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  start([&](const Request&, Response& res) {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, 5s, [&] { return release; });
    res.result(200);
    res.body() = "done";
  });
  Client c(port_);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return entered; }));
  }
  auto done = std::async(std::launch::async,
                         [&] { return server_->Shutdown(Clock::now() + 5s); });
  // The listener closes while the request is still being handled.
  ASSERT_EQ(result_.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  std::string r = c.ReadResponse();
  EXPECT_TRUE(r.ends_with("\r\n\r\ndone")) << r;
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
  EXPECT_TRUE(c.ClosedWithin(1000ms));
  EXPECT_TRUE(done.get());
}

TEST_F(ServerTest, ShutdownCutsOffWhatOutlivesTheDeadline) {
  start(echo());
  Client half(port_);
  // A first answer shows the connection is being served; the bytes of the
  // second request are in the server's socket once send returns.
  half.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(half.ReadResponse().empty());
  half.send("GET / HTTP/1.1\r\nHo");  // a request in progress that never ends
  auto t0 = Clock::now();
  EXPECT_FALSE(server_->Shutdown(Clock::now() + 300ms));
  EXPECT_GE(Clock::now() - t0, 250ms);
  EXPECT_TRUE(half.ClosedWithin(1000ms));
}

TEST(ServerRun, ShutdownBeforeRunMakesRunReturnAtOnce) {
  Server s(
      "127.0.0.1:0", [](const Request&, Response&) {}, 10s, 2);
  EXPECT_TRUE(s.Shutdown(Clock::now() + 1s));
  EXPECT_TRUE(s.Run().ok());
  EXPECT_EQ(s.port(), 0);
}

TEST(ServerRun, ListenErrorsReadAsLogged) {
  // A port that is taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string addr, err;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
      {"127.0.0.1:x", "listen tcp: lookup tcp/x: unknown port"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"192.0.2.1:8080",
       "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
  };
  for (const Case& k : cases) {
    Server s(
        k.addr, [](const Request&, Response&) {}, 10s, 2);
    const absl::Status st = s.Run();
    EXPECT_FALSE(st.ok()) << k.addr;
    EXPECT_EQ(std::string(st.message()), k.err) << k.addr;
  }
  ::close(fd);
}

}  // namespace
