// A connected loopback TCP pair for the tests that send through a socket
// that fills.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace stormtap::http {

// A connected loopback TCP pair: `out` non-blocking with a small send
// buffer, so that it fills long before a megabyte has gone through.
struct Pair {
  int out = -1;
  int in = -1;

  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len),
              0);
    out = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int small = 16 * 1024;
    ::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    in = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    pollfd p{out, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
  }
  ~Pair() {
    ::close(out);
    ::close(in);
  }

  // Reads what has arrived, waiting up to 100 ms for the first byte.
  void ReadSome(std::string& into) const {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) return;
    char buf[65536];
    const ssize_t n = ::recv(in, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
  }
};

}  // namespace stormtap::http
