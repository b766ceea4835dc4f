// One connection as the parser reads it from an access-log line: the owning
// form (Conn) that tests and tools build, and the borrowed form (ConnView)
// that the ingest path fills from views into the line, so that a line can
// be encoded into the store with no allocation of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace stormtap {

// One connection. The parser clips the texts to 64, 16, 256 and 200 bytes.
struct Conn {
  std::string ip;
  Timestamp time;
  std::string method;
  std::string path;
  int32_t status = 0;
  int64_t bytes = 0;
  std::string ua;
  std::string host;  // the syslog sender; empty for a line of a file
  // The site's name, lower-cased; empty when not logged. Also kept in the
  // record's attributes (for filters and the public view).
  std::string vhost;
  int64_t rt_us = -1;  // the request's time in microseconds; -1: not logged
};

// The same fields, with the texts borrowed: valid while what they point
// into is.
struct ConnView {
  std::string_view ip;
  Timestamp time;
  std::string_view method;
  std::string_view path;
  int32_t status = 0;
  int64_t bytes = 0;
  std::string_view ua;
  // Members encoded ahead (`,"geo":{...}`), written after ua as they are.
  std::string_view extra_members;
  std::string_view host;
  // The virtual host (lower-cased, without its port) and the request time,
  // when the line's format has them: empty, and -1, otherwise.
  std::string_view vhost;
  int64_t rt_us = -1;
};

inline ConnView ViewOf(const Conn& c) {
  return ConnView{c.ip, c.time, c.method, c.path,  c.status, c.bytes,
                  c.ua, {},     c.host,   c.vhost, c.rt_us};
}

}  // namespace stormtap
