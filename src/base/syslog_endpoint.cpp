/*
 * Parses and prints -syslog endpoints. ParseSyslogList splits the value on commas, trims each
 * piece and hands the non-empty ones to ParseEndpoint, failing the whole list at the first bad
 * piece. SyslogEndpointText rebuilds the text, bracketing any host that contains a colon.
 */
#include "base/syslog_endpoint.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "base/numbers.h"

namespace stormtap {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::optional<SyslogEndpoint> ParseEndpoint(std::string_view s) {
  SyslogEndpoint ep;
  if (s.substr(0, 6) == "udp://") {
    ep.transport = SyslogEndpoint::Transport::kUdp;
  } else if (s.substr(0, 6) == "tcp://") {
    ep.transport = SyslogEndpoint::Transport::kTcp;
  } else {
    return std::nullopt;
  }
  s.remove_prefix(6);
  // The last colon separates the port, so "[::1]:601" splits into "[::1]" and "601".
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    // Brackets are accepted only around a host that contains a colon: "[a]" and "[]" are both
    // refused.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  // After the brackets are removed, any stray bracket, slash or blank in the host refuses the
  // piece.
  if (host.find_first_of("[]/ \t") != std::string_view::npos)
    return std::nullopt;
  // An empty or non-digit port fails, and so does one above 65535, because the overflow rule left
  // at its default is kFail.
  const std::optional<uint64_t> port = ParseDecimal(s.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  ep.host = std::string(host);
  ep.port = static_cast<uint16_t>(*port);
  return ep;
}

}  // namespace

std::optional<std::vector<SyslogEndpoint>> ParseSyslogList(
    std::string_view value) {
  std::vector<SyslogEndpoint> out;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view piece = Trim(value.substr(0, comma));
    if (!piece.empty()) {
      std::optional<SyslogEndpoint> ep = ParseEndpoint(piece);
      if (!ep) return std::nullopt;
      out.push_back(std::move(*ep));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::string SyslogEndpointText(const SyslogEndpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return absl::StrFormat(
      "%s://%s%s%s:%u",
      endpoint.transport == SyslogEndpoint::Transport::kUdp ? "udp" : "tcp",
      v6 ? "[" : "", endpoint.host.c_str(), v6 ? "]" : "", endpoint.port);
}

}  // namespace stormtap
