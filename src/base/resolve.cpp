/*
 * Resolves a name with getaddrinfo, asking for no service so that the port is set by hand, then
 * copies one chosen address into a SocketAddress and frees the resolver's list before returning.
 */
#include "base/resolve.h"

#include <netdb.h>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/error_text.h"

namespace stormtap {

absl::StatusOr<SocketAddress> ResolveHost(const std::string& host,
                                          uint16_t port, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // Name-not-found codes share one fixed message; other codes take the resolver's text with its
    // first letter lowered.
    const std::string why = (rc == EAI_NONAME || rc == EAI_NODATA)
                                ? "no such host"
                                : LowerFirst(gai_strerror(rc));
    return absl::NotFoundError(absl::StrCat("lookup ", host, ": ", why));
  }
  const addrinfo* pick = nullptr;
  // An IPv4 entry ends the scan at once; an IPv6 entry is kept only if no address was picked
  // before it, so the first of each kind wins.
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (!pick && a->ai_family == AF_INET6) pick = a;
  }
  // Only the family, port and address (plus the IPv6 scope) are set; the rest of the storage stays
  // zero.
  SocketAddress out;
  if (pick && pick->ai_family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.storage);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr = reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr;
    out.size = sizeof(sockaddr_in);
  } else if (pick) {
    const auto* from = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.storage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_addr = from->sin6_addr;
    s->sin6_scope_id = from->sin6_scope_id;
    out.size = sizeof(sockaddr_in6);
  }
  ::freeaddrinfo(res);
  if (!pick) {
    return absl::NotFoundError(
        absl::StrCat("lookup ", host, ": no suitable address found"));
  }
  return out;
}

}  // namespace stormtap
