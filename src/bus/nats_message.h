// What stormtap puts on a NATS JetStream message and reads back from it: the
// origin headers and the message id that lets the stream drop a line
// published twice. Pure functions, no connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/bus.h"

namespace stormtap {

// The headers that carry a line's origin: the machine it was written on and
// the input that read it (a log's path, "-", a syslog listener).
inline constexpr char kHostHeader[] = "Stormtap-Host";
inline constexpr char kInputHeader[] = "Stormtap-Input";

// The message id of a line. A line of a file is named by the machine, the
// file's identity and the line's first byte, "HOST/DEV.INO/OFFSET", so that
// the same line read again, by this run or a later one, gets the same id.
// Any other line gets "HOST/RUN/INPUT/SEQUENCE": `run` names this run of the
// process and `sequence` counts the input's lines, so that two lines never
// share an id.
std::string MessageId(std::string_view host, std::string_view input,
                      const LinePosition& at, std::string_view run,
                      uint64_t sequence);

// True when one of the servers of -nats (ParseServerUrls) asks for TLS.
bool AnyTls(const std::vector<std::string>& urls);

// A server's URL as logs and /api/stats show it: a password in it
// ("nats://USER:PASSWORD@HOST") becomes "***", and so does a user part
// without one, which the server takes as a token ("nats://TOKEN@HOST").
std::string UrlForDisplay(std::string_view url);

// The instant -nats-since asks for, in nanoseconds since the Unix epoch:
// `since_ns` before `now_ns`, never before the epoch.
int64_t StartTimeNanos(int64_t now_ns, int64_t since_ns);

}  // namespace stormtap
