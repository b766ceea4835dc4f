// The endpoints of the -syslog option: a transport, an address and a port,
// read from the option's list and written back as the list writes them. A
// plain value, shared by the option table and the syslog listeners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stormtap {

// One listener of the -syslog list.
struct SyslogEndpoint {
  enum class Transport { kUdp, kTcp };
  Transport transport = Transport::kUdp;
  std::string host;   // without brackets; empty: every interface
  uint16_t port = 0;  // 0: a free port, chosen when the listener opens

  bool operator==(const SyslogEndpoint&) const = default;
};

// Reads the -syslog value: a comma-separated list of "udp://ADDR:PORT" and
// "tcp://ADDR:PORT" (an IPv6 address in brackets, an empty ADDR for every
// interface, PORT a decimal from 0 to 65535); blanks around each piece are
// trimmed and empty pieces dropped. nullopt when a piece has another form.
std::optional<std::vector<SyslogEndpoint>> ParseSyslogList(
    std::string_view value);

// The endpoint as the list writes it: "udp://127.0.0.1:5140",
// "tcp://[::1]:601", "udp://:514".
std::string SyslogEndpointText(const SyslogEndpoint& endpoint);

}  // namespace stormtap
