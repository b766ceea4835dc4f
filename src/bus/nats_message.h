// What stormtap puts on a NATS JetStream message and reads back from it: the
// origin headers, the message id that lets the stream drop a line published
// twice, and the server list of -nats. Pure functions, no connection.
#pragma once

#include <cstdint>
#include <optional>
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

// The servers of -nats: URLs separated by commas, blanks around them
// dropped, each "nats://HOST:PORT" or "tls://HOST:PORT" (the port may be left
// out) or a bare "HOST:PORT". Nothing when the list is empty or a URL has
// another scheme, no host, or a port that is not 1..65535.
std::optional<std::vector<std::string>> ParseServerUrls(std::string_view text);

// True when one of the URLs asks for TLS.
bool AnyTls(const std::vector<std::string>& urls);

// The instant -nats-since asks for, in nanoseconds since the Unix epoch:
// `since_ns` before `now_ns`, never before the epoch.
int64_t StartTimeNanos(int64_t now_ns, int64_t since_ns);

}  // namespace stormtap
