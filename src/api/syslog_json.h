// The JSON of what syslog adds to the API's statistics: the "syslog" member
// of /api/stats. (A connection's sending host is the last member of its
// record; see AppendConn.)
#pragma once

#include <string>
#include <vector>

#include "ingest/syslog_listener.h"

namespace stormtap {

// `"syslog":{"listeners":[...]}`, one object per listener in the order of
// the -syslog list: "listen", "received", "unrecognised", "too_long",
// "kernel_drops", "connections" and "senders" (an array of {"host",
// "messages"}, busiest first), every member always present.
void AppendSyslogMember(std::string& out,
                        const std::vector<SyslogListenerStats>& listeners);

}  // namespace stormtap
