// The access-log line scanner: turns one nginx/Apache line in the common or
// combined format into a Conn with one left-to-right pass, no regex engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "store/conn.h"

namespace stormtap {

// A recognised line is exactly what this expression matches (with full
// submatches, every byte one character):
//   ^(\S+) \S+ \S+ \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\S+)(?:
//   "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?
// Groups: 1 client address, 2 timestamp, 3 request, 4 status, 5 size,
// 6 referer, 7 user agent (6 and 7 only together, absent otherwise). The
// server never runs it: the tests and the fuzz target hold the scanner to it
// (tests/oracle/access_line_oracle.h).

// The extents of the expression's groups in a line. Every view points into
// the line; referer and ua are null views (data() == nullptr) when the
// optional referer/user-agent pair is absent.
struct AccessFields {
  std::string_view ip, time, request, status, size, referer, ua;
};

// Matches a line against the expression above without running a regex
// engine: a single left-to-right scan whose result (match or not, and every
// group's extent) equals the expression's. nullopt when it does not match.
std::optional<AccessFields> SplitAccessLine(std::string_view line);

// Reads the timestamp layout "02/Jan/2006:15:04:05 -0700": two-digit day,
// English month abbreviation in any letter case, four-digit year, hour of one
// or two digits, two-digit minutes and seconds, an optional fraction after a
// point or a comma (nanoseconds; digits past the ninth are read and dropped),
// one or more spaces, then an offset of sign, hours <= 24 and minutes <= 60.
// Nothing may follow; the day must exist in its month and year, the hour be
// below 24, minutes and seconds below 60.
//
// The result keeps the offset written in the line. Offsets of 24 hours or
// more have no RFC 3339 form, so such a time is carried as the same instant
// shown in UTC (offset 0); if its UTC year then falls outside 0..9999 the
// text counts as unreadable. Every time returned therefore has an RFC 3339
// form. nullopt when the text does not parse.
std::optional<Timestamp> ParseLogTime(std::string_view s);

// The response size: "-" and anything but an optional sign followed by ASCII
// digits give 0; values beyond the int64 range give the nearest end.
int64_t ParseBytes(std::string_view s);

// The connection on one line (without its end-of-line bytes), its texts
// views into the line: IP (64 bytes at most), Time (the parsed timestamp,
// else the current local time), Method (16) and Path (256) from the request,
// Status, Bytes, UA (200; empty for "" and "-"). nullopt when the line is not
// recognised.
std::optional<ConnView> ParseLineFields(std::string_view line);

// Parses one line (without its end-of-line bytes). True when the line is
// recognised; `out` is then fully assigned: IP (64 bytes at most), Time (the
// parsed timestamp, else the current local time), Method (16) and Path (256)
// from the request, Status, Bytes, UA (200; empty for "" and "-"). Every text
// is a fresh copy cut at a byte count, so a reused record holds no block
// larger than its texts. False leaves `out` as a zero Conn.
bool ParseLine(std::string_view line, Conn& out);

// The clipping ParseLine applies to each text: a fresh string holding the
// first `limit` bytes of s, allocated at exactly that length when it does not
// fit inline; an empty result allocates nothing.
std::string ClipForTest(std::string_view s, size_t limit);

}  // namespace stormtap
