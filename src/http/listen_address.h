// The address the server listens on: "host:port" split and checked, the port
// read, a host name looked up, and the text an address is shown as in
// messages ("127.0.0.1:8080", "[::1]:8080", ":8080").
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace stormtap::http {

struct HostPort {
  std::string host;  // without brackets; "" for every interface
  std::string port;  // as written
};

// Splits "host:port" at the last colon; an IPv6 host must come in brackets.
// The error reads "address ::1:8080: too many colons in address".
absl::StatusOr<HostPort> SplitHostPort(std::string_view hp);

struct ListenAddress {
  boost::asio::ip::address ip;  // the unspecified IPv4 address for any_host
  uint16_t port = 0;            // 0: the system picks a free one
  bool any_host = false;        // the host part was empty
};

// Reads a listen address: the port is decimal with an optional sign, a host
// that is not an IP address is looked up (its first IPv4 address, else its
// first IPv6 one). Errors read as the start-up failure is logged:
// "listen tcp: lookup tcp/x: unknown port".
absl::StatusOr<ListenAddress> ResolveListenAddress(std::string_view addr);

// A TCP address as text: "1.2.3.4:80", "[::1]:80", or ":80" for a listen on
// every interface.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep,
                         bool any_host);

// The system's wording of an error, starting in lower case ("address already
// in use").
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace stormtap::http
