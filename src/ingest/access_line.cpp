#include "ingest/access_line.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "base/numbers.h"
#include "ingest/byte_scan.h"

namespace stormtap {

namespace {

// Byte classes of the expression. Whitespace for \S is exactly space, tab,
// line feed, form feed and carriage return; vertical tab and high bytes are
// ordinary characters.
constexpr uint8_t kSpace = 1;  // in \s

struct ByteClasses {
  uint8_t c[256] = {};
  constexpr ByteClasses() {
    for (unsigned char b : {' ', '\t', '\n', '\f', '\r'}) c[b] |= kSpace;
  }
};
constexpr ByteClasses kClasses;

inline bool IsSpace(char ch) {
  return kClasses.c[static_cast<unsigned char>(ch)] & kSpace;
}
inline bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// End of the non-empty run of non-whitespace starting at p, or npos when the
// run is empty.
inline size_t NonSpaceRun(std::string_view s, size_t p) {
  size_t q = p;
  while (q < s.size() && !IsSpace(s[q])) ++q;
  return q == p ? std::string_view::npos : q;
}

inline bool At(std::string_view s, size_t p, char ch) {
  return p < s.size() && s[p] == ch;
}

inline int Digit(char ch) { return ch - '0'; }

// Exactly `count` ASCII digits at p, read as a decimal; p moves past them.
// nullopt (p unchanged) when fewer are there.
std::optional<int> FixedDigits(std::string_view s, size_t& p, size_t count) {
  if (s.size() - p < count) return std::nullopt;
  const std::optional<uint64_t> v = ParseDecimal(s.substr(p, count));
  if (!v) return std::nullopt;
  p += count;
  return static_cast<int>(*v);
}

// 1..12 for an English month abbreviation in any letter case, else 0.
int MonthNumber(std::string_view s) {
  if (s.size() < 3) return 0;
  char m[3];
  for (int i = 0; i < 3; ++i) {
    m[i] = absl::ascii_tolower(
        static_cast<unsigned char>(s[static_cast<size_t>(i)]));
  }
  static constexpr char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  for (int i = 0; i < 12; ++i) {
    if (std::memcmp(m, kMonths + 3 * i, 3) == 0) return i + 1;
  }
  return 0;
}

}  // namespace

namespace {

// SplitAccessLine's scan, filling f (every member) on a match; f is left
// partly written when the line does not match.
inline bool SplitInto(std::string_view line, AccessFields& f) {
  constexpr size_t kNpos = std::string_view::npos;
  size_t p = 0;

  // Client address, identity and user: three runs of non-whitespace, each
  // followed by one space.
  size_t q = NonSpaceRun(line, p);
  if (q == kNpos || !At(line, q, ' ')) return false;
  const std::string_view ip = line.substr(p, q - p);
  for (int i = 0; i < 2; ++i) {
    q = NonSpaceRun(line, q + 1);
    if (q == kNpos || !At(line, q, ' ')) return false;
  }
  p = q + 1;

  // [timestamp]: anything up to the first closing bracket, not empty.
  if (!At(line, p, '[')) return false;
  ++p;
  const void* close = p < line.size()
                          ? std::memchr(line.data() + p, ']', line.size() - p)
                          : nullptr;
  if (close == nullptr) return false;
  q = static_cast<size_t>(static_cast<const char*>(close) - line.data());
  if (q == p) return false;
  const std::string_view time = line.substr(p, q - p);
  p = q + 1;

  // "request"
  if (!At(line, p, ' ') || !At(line, p + 1, '"')) return false;
  p += 2;
  q = QuotedEnd(line, p);
  if (q == kNpos) return false;
  const std::string_view request = line.substr(p, q - p);
  p = q + 1;

  // Three-digit status.
  if (!At(line, p, ' ') || line.size() - (p + 1) < 3 || !IsDigit(line[p + 1]) ||
      !IsDigit(line[p + 2]) || !IsDigit(line[p + 3])) {
    return false;
  }
  const std::string_view status = line.substr(p + 1, 3);
  p += 4;

  // Size: a run of non-whitespace.
  if (!At(line, p, ' ')) return false;
  q = NonSpaceRun(line, p + 1);
  if (q == kNpos) return false;
  const std::string_view size = line.substr(p + 1, q - (p + 1));
  p = q;

  f.ip = ip;
  f.time = time;
  f.request = request;
  f.status = status;
  f.size = size;
  f.referer = {};
  f.ua = {};

  // Optionally, as a whole: "referer" "user agent". Anything after the part
  // that matched is ignored.
  if (At(line, p, ' ') && At(line, p + 1, '"')) {
    const size_t ref_start = p + 2;
    const size_t ref_end = QuotedEnd(line, ref_start);
    if (ref_end != kNpos && At(line, ref_end + 1, ' ') &&
        At(line, ref_end + 2, '"')) {
      const size_t ua_start = ref_end + 3;
      const size_t ua_end = QuotedEnd(line, ua_start);
      if (ua_end != kNpos) {
        f.referer = line.substr(ref_start, ref_end - ref_start);
        f.ua = line.substr(ua_start, ua_end - ua_start);
      }
    }
  }
  return true;
}

}  // namespace

std::optional<AccessFields> SplitAccessLine(std::string_view line) {
  AccessFields f;
  if (!SplitInto(line, f)) return std::nullopt;
  return f;
}

namespace {

// The parts of a log time as they were written.
struct LogTimeFields {
  int day = 0;
  int month = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nsec = 0;
  bool west = false;
  int off_hours = 0;
  int off_minutes = 0;
};

// Digit value of each of the `count` bytes at p, as a decimal; -1 when one is
// not a digit.
inline int DigitsAt(const char* p, int count) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

// The form nearly every server writes, "dd/Mon/yyyy:hh:mm:ss +hhmm" with no
// fraction and one space, read in one pass; false for anything else, which
// the general reading then takes.
bool ReadUsualForm(std::string_view s, LogTimeFields& f) {
  constexpr size_t kUsualSize = 26;
  if (s.size() != kUsualSize) return false;
  const char* const p = s.data();
  if (p[2] != '/' || p[6] != '/' || p[11] != ':' || p[14] != ':' ||
      p[17] != ':' || p[20] != ' ' || (p[21] != '+' && p[21] != '-')) {
    return false;
  }
  f.day = DigitsAt(p, 2);
  f.month = MonthNumber(s.substr(3, 3));
  f.year = DigitsAt(p + 7, 4);
  f.hour = DigitsAt(p + 12, 2);
  f.minute = DigitsAt(p + 15, 2);
  f.second = DigitsAt(p + 18, 2);
  f.west = p[21] == '-';
  f.off_hours = DigitsAt(p + 22, 2);
  f.off_minutes = DigitsAt(p + 24, 2);
  f.nsec = 0;
  return f.day >= 0 && f.month != 0 && f.year >= 0 && f.hour >= 0 &&
         f.minute >= 0 && f.second >= 0 && f.off_hours >= 0 &&
         f.off_minutes >= 0;
}

// Any form the log time may take: a one-digit hour, a fraction after the
// seconds, several spaces before the offset.
bool ReadAnyForm(std::string_view s, LogTimeFields& f) {
  size_t p = 0;
  const std::optional<int> day = FixedDigits(s, p, 2);
  if (!day || !At(s, p, '/')) return false;
  ++p;
  const int month = MonthNumber(s.substr(p));
  if (month == 0) return false;
  p += 3;
  if (!At(s, p, '/')) return false;
  ++p;
  const std::optional<int> year = FixedDigits(s, p, 4);
  if (!year || !At(s, p, ':')) return false;
  ++p;
  // The hour takes one digit, or two when a second digit follows.
  std::optional<int> hour = FixedDigits(s, p, 1);
  if (!hour) return false;
  if (p < s.size() && IsDigit(s[p])) *hour = *hour * 10 + Digit(s[p++]);
  if (!At(s, p, ':')) return false;
  ++p;
  const std::optional<int> minute = FixedDigits(s, p, 2);
  if (!minute || !At(s, p, ':')) return false;
  ++p;
  const std::optional<int> second = FixedDigits(s, p, 2);
  if (!second) return false;

  // Fraction: a point or comma followed by at least one digit. All digits are
  // read; the first nine give the nanoseconds.
  int32_t nsec = 0;
  if (p + 1 < s.size() && (s[p] == '.' || s[p] == ',') && IsDigit(s[p + 1])) {
    ++p;
    int used = 0;
    for (; p < s.size() && IsDigit(s[p]); ++p) {
      if (used < 9) {
        nsec = nsec * 10 + Digit(s[p]);
        ++used;
      }
    }
    for (; used < 9; ++used) nsec *= 10;
  }

  // One or more spaces, then exactly "±hhmm".
  if (!At(s, p, ' ')) return false;
  while (At(s, p, ' ')) ++p;
  if (s.size() - p != 5 || (s[p] != '+' && s[p] != '-')) return false;
  const bool west = s[p] == '-';
  ++p;
  const std::optional<int> off_hours = FixedDigits(s, p, 2);
  if (!off_hours) return false;
  const std::optional<int> off_minutes = FixedDigits(s, p, 2);
  if (!off_minutes) return false;

  f.day = *day;
  f.month = month;
  f.year = *year;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  f.nsec = nsec;
  f.west = west;
  f.off_hours = *off_hours;
  f.off_minutes = *off_minutes;
  return true;
}

}  // namespace

std::optional<Timestamp> ParseLogTime(std::string_view s) {
  LogTimeFields f;
  if (!ReadUsualForm(s, f) && !ReadAnyForm(s, f)) return std::nullopt;
  if (f.off_hours > 24 || f.off_minutes > 60) return std::nullopt;
  if (f.hour >= 24 || f.minute >= 60 || f.second >= 60) return std::nullopt;
  if (f.day < 1 || static_cast<unsigned>(f.day) >
                       DaysInMonth(f.year, static_cast<unsigned>(f.month))) {
    return std::nullopt;
  }

  int32_t offset = (f.off_hours * 60 + f.off_minutes) * 60;
  if (f.west) offset = -offset;
  const int64_t wall = DaysFromCivil(f.year, static_cast<unsigned>(f.month),
                                     static_cast<unsigned>(f.day)) *
                           86400 +
                       f.hour * 3600 + f.minute * 60 + f.second;
  Timestamp t;
  t.unix_seconds = wall - offset;
  t.nsec = f.nsec;
  t.offset = offset;
  if (offset <= -86400 || offset >= 86400) {
    // No RFC 3339 form with such an offset: keep the instant, show it in UTC.
    t.offset = 0;
    const int64_t days = t.unix_seconds >= 0
                             ? t.unix_seconds / 86400
                             : -((-t.unix_seconds + 86399) / 86400);
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    if (y < 0 || y > 9999) return std::nullopt;
  }
  return t;
}

int64_t ParseBytes(std::string_view s) {
  if (s.empty() || s == "-") return 0;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  // The magnitude saturates one past INT64_MAX, which is enough to tell the
  // negative end from an overflow.
  constexpr uint64_t kMaxMagnitude =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  const std::optional<uint64_t> v =
      ParseDecimal(s.substr(i), kMaxMagnitude, Overflow::kSaturate);
  if (!v) return 0;
  if (negative) {
    if (*v >= kMaxMagnitude) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*v);
  }
  if (*v >= kMaxMagnitude) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(*v);
}

namespace {

// Sets an empty (inline) string to the first `limit` bytes of s: short texts
// stay inline, longer ones get a block of exactly their length.
inline void SetClipped(std::string& dst, std::string_view s, size_t limit) {
  if (s.size() > limit) s = s.substr(0, limit);
  if (s.size() <= dst.capacity()) {
    dst.assign(s.data(), s.size());
  } else {
    dst = std::string(s);
  }
}

}  // namespace

std::optional<ConnView> ParseLineFields(std::string_view line) {
  // Built in place and returned by name on every path, so that the fields
  // are not copied on the way out.
  std::optional<ConnView> out;
  AccessFields f;
  if (!SplitInto(line, f)) return out;
  const auto clip = [](std::string_view s, size_t limit) {
    return s.substr(0, std::min(s.size(), limit));
  };
  ConnView& c = out.emplace();
  c.ip = clip(f.ip, 64);
  if (auto t = ParseLogTime(f.time)) {
    c.time = *t;
  } else {
    c.time = NowLocal();
  }

  // Request: at most three pieces split at single spaces; the protocol (the
  // third piece, holding the rest) is dropped.
  const size_t sp = f.request.find(' ');
  if (sp == std::string_view::npos) {
    c.path = clip(f.request, 256);
  } else {
    const std::string_view rest = f.request.substr(sp + 1);
    c.method = clip(f.request.substr(0, sp), 16);
    c.path = clip(rest.substr(0, rest.find(' ')), 256);
  }

  c.status =
      Digit(f.status[0]) * 100 + Digit(f.status[1]) * 10 + Digit(f.status[2]);
  c.bytes = ParseBytes(f.size);
  if (!f.ua.empty() && f.ua != "-") c.ua = clip(f.ua, 200);
  return out;
}

bool ParseLine(std::string_view line, Conn& out) {
  // Release whatever `out` held first: assigning into a string that owns a
  // heap block would keep that block, and the record must hold no more than
  // its clipped texts.
  { Conn old(std::move(out)); }
  out = Conn{};
  const std::optional<ConnView> v = ParseLineFields(line);
  if (!v) return false;
  SetClipped(out.ip, v->ip, 64);
  out.time = v->time;
  SetClipped(out.method, v->method, 16);
  SetClipped(out.path, v->path, 256);
  out.status = v->status;
  out.bytes = v->bytes;
  SetClipped(out.ua, v->ua, 200);
  return true;
}

std::string ClipForTest(std::string_view s, size_t limit) {
  std::string out;
  SetClipped(out, s, limit);
  return out;
}

}  // namespace stormtap
