/*
 * Turns a listen address written as "host:port" into an IP address and a port, and words endpoints
 * and errors for messages. ResolveListenAddress splits the text with SplitHostPort and reads the
 * port with ReadPort. It then takes the host as an IP literal or, failing that, looks it up with
 * LookUp; its own errors start "listen tcp: ". EndpointText and ErrorText give the wording used
 * when listening and accepting are logged.
 */
#include "http/listen_address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/error_text.h"
#include "base/numbers.h"
#include "base/resolve.h"

namespace stormtap::http {
namespace {

namespace net = boost::asio;

// The port: decimal digits with an optional sign; 0 picks a free one.
absl::StatusOr<uint16_t> ReadPort(const std::string& text) {
  std::string_view p = text;
  bool neg = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    neg = p[0] == '-';
    p.remove_prefix(1);
  }
  // The check is on the text as written, sign included, so only an empty port reads as 0 here.
  if (text.empty()) return 0;
  // Large values saturate: they are refused as out of range below.
  const std::optional<uint64_t> v =
      ParseDecimal(p, uint64_t{1} << 30, Overflow::kSaturate);
  if (!v)
    return absl::InvalidArgumentError(
        absl::StrCat("listen tcp: lookup tcp/", text, ": unknown port"));
  // A minus sign passes only on zero: "-0" reads 0 and "+5" reads 5, while "-5" and "70000" are
  // invalid ports.
  if ((neg && *v != 0) || *v > 65535)
    return absl::InvalidArgumentError(
        absl::StrCat("listen tcp: address ", text, ": invalid port"));
  return static_cast<uint16_t>(*v);
}

// A host name looked up (base/resolve.h).
absl::StatusOr<net::ip::address> LookUp(const std::string& host) {
  absl::StatusOr<SocketAddress> found = ResolveHost(host, 0, SOCK_STREAM);
  if (!found.ok()) {
    return absl::NotFoundError(
        absl::StrCat("listen tcp: ", found.status().message()));
  }
  // s_addr is in network order and address_v4 takes a host-order number, hence ntohl.
  if (found->family() == AF_INET) {
    return net::ip::address_v4(ntohl(
        reinterpret_cast<const sockaddr_in*>(found->get())->sin_addr.s_addr));
  }
  // Any other family is read as IPv6, its scope id kept so a link-local address stays tied to its
  // interface.
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(found->get());
  net::ip::address_v6::bytes_type b;
  std::copy(std::begin(s6->sin6_addr.s6_addr), std::end(s6->sin6_addr.s6_addr),
            b.begin());
  return net::ip::address_v6(b, s6->sin6_scope_id);
}

}  // namespace

absl::StatusOr<HostPort> SplitHostPort(std::string_view hp) {
  const auto fail = [&](std::string_view why) {
    return absl::InvalidArgumentError(
        absl::StrFormat("address %s: %s", hp, why));
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  // Bracket searches start here: "[a[b]:80" and "a[b:80" both fail on their stray '['.
  size_t j = 0, k = 0;  // where '[' and ']' may legally sit
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // For "[::1]:8080" the ']' at 4 sits just before the last colon at 5, so the host is "::1".
    // For "[::1]:1:80" the last colon is at 7 and a colon follows ']': too many colons.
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
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

absl::StatusOr<ListenAddress> ResolveListenAddress(std::string_view addr) {
  absl::StatusOr<HostPort> hp = SplitHostPort(addr);
  if (!hp.ok())
    return absl::InvalidArgumentError(
        absl::StrCat("listen tcp: ", hp.status().message()));
  absl::StatusOr<uint16_t> port = ReadPort(hp->port);
  if (!port.ok()) return port.status();

  ListenAddress out;
  out.port = *port;
  out.any_host = hp->host.empty();
  // An empty host listens on every interface and is never looked up.
  if (out.any_host) {
    out.ip = net::ip::address_v4::any();
    return out;
  }
  boost::system::error_code ec;
  // Only a host that does not parse as a literal address is looked up; the lookup's error is then
  // the one returned.
  out.ip = net::ip::make_address(hp->host, ec);
  if (ec) {
    absl::StatusOr<net::ip::address> ip = LookUp(hp->host);
    if (!ip.ok()) return ip.status();
    out.ip = *ip;
  }
  return out;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep,
                         bool any_host) {
  if (any_host) return absl::StrCat(":", ep.port());
  auto a = ep.address();
  if (a.is_v6()) return absl::StrCat("[", a.to_string(), "]:", ep.port());
  return absl::StrCat(a.to_string(), ":", ep.port());
}

std::string ErrorText(const boost::system::error_code& ec) {
  return LowerFirst(ec.message());
}

}  // namespace stormtap::http
