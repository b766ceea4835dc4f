// Fuzzes the access-log line parser: the hand-written scanner must agree with
// the regular expression it stands for, and a recognised line must give a
// record within its limits whose time has an RFC 3339 form.
#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/time.h"
#include "check.h"
#include "ingest/access_line.h"
#include "oracle/access_line_oracle.h"

using namespace stormtap;

namespace {

// The same group must cover the same bytes: both absent (null data), or
// both present with equal start and length.
void SameExtent(const char* name, std::string_view scanned,
                const re2::StringPiece& re, std::string_view line) {
  const bool scanned_present = scanned.data() != nullptr;
  const bool re_present = re.data() != nullptr;
  FUZZ_CHECK(scanned_present == re_present,
             "group %s: scanner %s, expression %s", name,
             scanned_present ? "present" : "absent",
             re_present ? "present" : "absent");
  if (!re_present) return;
  FUZZ_CHECK(scanned.data() == re.data() && scanned.size() == re.size(),
             "group %s: scanner [%td,+%zu) expression [%td,+%zu)", name,
             scanned.data() - line.data(), scanned.size(),
             re.data() - line.data(), static_cast<size_t>(re.size()));
}

// The size field as the log promises to read it: "-" and non-numbers are 0,
// values past the int64 range saturate.
int64_t ReferenceBytes(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', i = 1;
  if (i == s.size()) return 0;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (v < (static_cast<__int128>(1) << 64)) v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int64_t>::max())
    return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min())
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// For a timestamp the parser accepted with its own offset, the RFC 3339 form
// must show the same wall-clock fields as the log text.
void CheckTimeText(std::string_view text, const Timestamp& t) {
  std::string rfc;
  FUZZ_CHECK(AppendRfc3339(rfc, t), "no RFC 3339 form for a parsed time");
  FUZZ_CHECK(t.nsec >= 0 && t.nsec <= 999999999, "nsec %d", t.nsec);
  FUZZ_CHECK(t.offset > -86400 && t.offset < 86400, "offset %d", t.offset);

  // "02/Jan/2006:15:04:05[.frac] -0700"; the hour may have one digit.
  const size_t colon = text.find(':');
  const size_t hour_len = text.find(':', colon + 1) - colon - 1;
  const std::string_view year = text.substr(7, 4);
  const std::string_view day = text.substr(0, 2);
  const int hour = Num(text.substr(colon + 1, hour_len));
  const std::string_view minute = text.substr(colon + 2 + hour_len, 2);
  const std::string_view second = text.substr(colon + 5 + hour_len, 2);
  const std::string_view zone = text.substr(text.size() - 5);
  const int written = (Num(zone.substr(1, 2)) * 60 + Num(zone.substr(3, 2))) *
                      60 * (zone[0] == '-' ? -1 : 1);
  if (written != t.offset) {
    // Moved to UTC because the written offset has no RFC 3339 form.
    FUZZ_CHECK(t.offset == 0 && (written <= -86400 || written >= 86400),
               "offset %d, written %d", t.offset, written);
    return;
  }
  // rfc: YYYY-MM-DDTHH:MM:SS...
  FUZZ_CHECK(rfc.substr(0, 4) == year && rfc.substr(8, 2) == day &&
                 Num(rfc.substr(11, 2)) == hour &&
                 rfc.substr(14, 2) == minute && rfc.substr(17, 2) == second,
             "text %.*s shown as %s", static_cast<int>(text.size()),
             text.data(), rfc.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view line = owned;

  const std::optional<AccessFields> split = SplitAccessLine(line);
  const bool scanned = split.has_value();
  const AccessFields f = split.value_or(AccessFields{});

  re2::StringPiece g[8];
  const bool matched =
      AccessLineRe().Match(re2::StringPiece(line.data(), line.size()), 0,
                           line.size(), re2::RE2::UNANCHORED, g, 8);
  FUZZ_CHECK(scanned == matched, "scanner %d, expression %d", scanned, matched);
  if (matched) {
    SameExtent("ip", f.ip, g[1], line);
    SameExtent("time", f.time, g[2], line);
    SameExtent("request", f.request, g[3], line);
    SameExtent("status", f.status, g[4], line);
    SameExtent("size", f.size, g[5], line);
    SameExtent("referer", f.referer, g[6], line);
    SameExtent("ua", f.ua, g[7], line);
  }

  Conn c;
  c.ip = "left over from an earlier line";
  const bool ok = ParseLine(line, c);
  FUZZ_CHECK(ok == matched, "ParseLine %d, expression %d", ok, matched);
  if (!ok) {
    FUZZ_CHECK(c.ip.empty() && c.method.empty() && c.path.empty() &&
                   c.ua.empty() && c.status == 0 && c.bytes == 0 &&
                   c.time == Timestamp{},
               "an unrecognised line left a non-zero record");
    // The log line for it: quoted, cut at 120 characters.
    const std::string q = QuoteN(line, 120);
    FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"',
               "quoted form %s", q.c_str());
    return 0;
  }

  FUZZ_CHECK(c.ip.size() <= 64 && c.method.size() <= 16 &&
                 c.path.size() <= 256 && c.ua.size() <= 200,
             "clipped lengths %zu %zu %zu %zu", c.ip.size(), c.method.size(),
             c.path.size(), c.ua.size());
  FUZZ_CHECK(c.ip == f.ip.substr(0, 64), "IP");

  // The request splits at single spaces into method, path and the rest.
  const size_t sp = f.request.find(' ');
  std::string_view method, path = f.request;
  if (sp != std::string_view::npos) {
    method = f.request.substr(0, sp);
    path = f.request.substr(sp + 1);
    path = path.substr(0, path.find(' '));
  }
  FUZZ_CHECK(c.method == method.substr(0, 16), "Method %s", c.method.c_str());
  FUZZ_CHECK(c.path == path.substr(0, 256), "Path %s", c.path.c_str());
  FUZZ_CHECK(c.status == Num(f.status) && c.status >= 0 && c.status <= 999,
             "Status %d", c.status);
  FUZZ_CHECK(c.bytes == ReferenceBytes(f.size), "Bytes %lld for %.*s",
             static_cast<long long>(c.bytes), static_cast<int>(f.size.size()),
             f.size.data());
  const std::string_view ua = f.ua == "-" ? std::string_view{} : f.ua;
  FUZZ_CHECK(c.ua == ua.substr(0, 200), "UA %s", c.ua.c_str());

  // A stored text owns exactly its bytes, nothing of the line.
  for (const std::string* s : {&c.ip, &c.method, &c.path, &c.ua}) {
    FUZZ_CHECK(s->empty() || s->data() < line.data() ||
                   s->data() >= line.data() + line.size(),
               "a record text points into the line");
  }

  std::string rfc;
  FUZZ_CHECK(AppendRfc3339(rfc, c.time),
             "record time without an RFC 3339 form");
  if (auto t = ParseLogTime(f.time)) {
    FUZZ_CHECK(c.time == *t, "record time differs from the parsed timestamp");
    CheckTimeText(f.time, *t);
  }
  return 0;
}
