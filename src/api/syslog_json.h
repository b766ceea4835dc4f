// The JSON of what syslog adds to the API: a connection's sending host, the
// last member of its record, and the "syslog" member of /api/stats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ingest/syslog_listener.h"

namespace stormtap {

// `,"host":"web1"`: appended to a record's members, before its closing brace.
void AppendHostMember(std::string& out, std::string_view host);

// `"syslog":{"listeners":[...]}`, one object per listener in the order of
// the -syslog list: "listen", "received", "unrecognised", "too_long",
// "kernel_drops", "connections" and "senders" (an array of {"host",
// "messages"}, busiest first), every member always present.
void AppendSyslogMember(std::string& out,
                        const std::vector<SyslogListenerStats>& listeners);

}  // namespace stormtap
