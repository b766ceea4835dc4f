// Host-name resolution for the listeners: the one address a host name
// stands for when a listener binds to it, chosen alike for the HTTP server
// and the syslog listeners (the first IPv4 address, else the first IPv6 one).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace stormtap {

// A socket address and how long it is.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const {
    return reinterpret_cast<const sockaddr*>(&storage);
  }
};

// Looks `host` up for sockets of `socktype` (SOCK_STREAM, SOCK_DGRAM) and
// returns its first IPv4 address, else its first IPv6 one (with its scope),
// with `port`. The lookup blocks. NotFound when the name has no address,
// its message for the caller to put its own words before:
// "lookup HOST: no such host", "lookup HOST: " and the resolver's own words
// starting in lower case, or "lookup HOST: no suitable address found" when it
// has neither kind.
absl::StatusOr<SocketAddress> ResolveHost(const std::string& host,
                                          uint16_t port, int socktype);

}  // namespace stormtap
