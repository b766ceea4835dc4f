#include "base/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "http/listen_address.h"

namespace stormtap {
namespace {

// localhost comes from the hosts file, with no query on the network; it
// has an IPv6 address as well, and the IPv4 one is chosen.
TEST(ResolveHost, TheFirstIPv4AddressWithThePort) {
  for (const int socktype : {SOCK_STREAM, SOCK_DGRAM}) {
    const absl::StatusOr<SocketAddress> a =
        ResolveHost("localhost", 5140, socktype);
    ASSERT_TRUE(a.ok()) << a.status();
    ASSERT_EQ(a->family(), AF_INET);
    ASSERT_EQ(a->size, sizeof(sockaddr_in));
    const auto* s = reinterpret_cast<const sockaddr_in*>(a->get());
    EXPECT_EQ(ntohl(s->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(s->sin_port), 5140);
  }
  const absl::StatusOr<http::ListenAddress> listen =
      http::ResolveListenAddress("localhost:8080");
  ASSERT_TRUE(listen.ok()) << listen.status();
  EXPECT_EQ(listen->ip.to_string(), "127.0.0.1");
  EXPECT_EQ(listen->port, 8080);
  EXPECT_FALSE(listen->any_host);
}

}  // namespace
}  // namespace stormtap
