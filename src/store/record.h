// The stored record's format: one connection as the JSON object the store
// keeps, encoded once when the connection is added and handed out as it is
// by every read.
#pragma once

#include <cstddef>
#include <string>

#include "store/conn.h"

namespace stormtap {

// One connection's record, its members in this order:
//   "ip"      the client address (masked with -anonymize-ip)
//   "time"    the request's time, RFC 3339 in the log's own offset
//   "method"  the request method; left out when empty
//   "path"    the request target; left out when empty
//   "status"  the status code
//   "bytes"   the response size as logged (-1 for "-")
//   "ua"      the user agent; left out when empty
//   "geo"     where the address is (-geoip): {"cc","country","city","lat",
//             "lon"} with the members found; left out when none was found.
//             Encoded ahead by the locator (AppendGeoMember) and carried in
//             ConnView::extra_members, written as it is.
//   "host"    the syslog sender; left out for a line of a file
//   "vhost"   the site's name (lower-cased, without its port); left out when
//             the line's format has none
//   "rt"      the request's time in seconds, a number with up to six
//             decimals; left out when the line's format has none
void AppendConn(std::string& out, const ConnView& c);
inline void AppendConn(std::string& out, const Conn& c) {
  AppendConn(out, ViewOf(c));
}

// The most WriteConn writes for c.
size_t ConnJsonBound(const ConnView& c);
// The same record written at p, which has room for ConnJsonBound(c) bytes;
// returns its end.
char* WriteConn(char* p, const ConnView& c);

}  // namespace stormtap
