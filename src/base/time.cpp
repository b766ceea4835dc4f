/*
 * Converts between day counts and proleptic Gregorian dates with 400-year era arithmetic, reads
 * the local zone's offset, and writes RFC 3339 text. WriteRfc3339 range-checks the instant, splits
 * local seconds into whole days and seconds of the day, and takes the date from a per-thread cache
 * or CivilFromDays. It then writes the time, the trimmed fraction and the offset. AppendRfc3339
 * wraps it with a stack buffer.
 */
#include "base/time.h"

#include <cstring>
#include <ctime>
#include <limits>

namespace stormtap {

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day ends a year: January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked through for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30,
                                     31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeapYear(y)) return 29;
  return kDays[(m - 1) % 12];
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // When localtime_r fails, the offset falls back to 0 (UTC).
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Timestamp NowLocal() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Timestamp t;
  t.unix_seconds = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  t.offset = LocalOffsetAt(ts.tv_sec);
  return t;
}

namespace {
inline char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}
}  // namespace

char* WriteRfc3339(char* p, const Timestamp& t) {
  if (t.offset <= -86400 || t.offset >= 86400) return nullptr;
  // Years 0000..9999 in any offset below a day lie inside this span; leaving
  // everything else out first keeps the sums below from overflowing.
  constexpr int64_t kFirst =
      -62167219200 - 86400;  // a day before 0000-01-01T00:00:00Z
  constexpr int64_t kLast =
      253402300799 + 86400;  // a day after 9999-12-31T23:59:59Z
  if (t.unix_seconds < kFirst || t.unix_seconds > kLast) return nullptr;
  const int64_t local = t.unix_seconds + t.offset;
  // Floor division: local=-1 gives days=-1 and secs=86399, so times before 1970 still get seconds
  // of the day in 0..86399.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  // Records written one after another nearly always fall on the same local
  // day: each thread keeps the last day's "YYYY-MM-DD".
  constexpr size_t kDateBytes = 10;
  // min() is never a day inside the checked span, so each thread's first call fills the cache.
  thread_local int64_t last_days = std::numeric_limits<int64_t>::min();
  thread_local char last_date[kDateBytes];
  if (days != last_days) {
    int64_t y;
    unsigned mo, d;
    CivilFromDays(days, y, mo, d);
    // Near the ends of the span the local date can still fall outside 0..9999; the cache is then
    // left unchanged.
    if (y < 0 || y > 9999) return nullptr;
    char* q = last_date;
    const unsigned yy = static_cast<unsigned>(y);
    q = Put2(q, yy / 100);
    q = Put2(q, yy % 100);
    *q++ = '-';
    q = Put2(q, mo);
    *q++ = '-';
    Put2(q, d);
    last_days = days;
  }

  std::memcpy(p, last_date, kDateBytes);
  p += kDateBytes;
  *p++ = 'T';
  p = Put2(p, static_cast<unsigned>(secs / 3600));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secs / 60 % 60));
  *p++ = ':';
  p = Put2(p, static_cast<unsigned>(secs % 60));
  if (t.nsec != 0) {
    *p++ = '.';
    // Written as nine zero-padded digits with trailing zeros cut: 500000000 gives ".5", and 1200
    // gives ".0000012".
    unsigned ns = static_cast<unsigned>(t.nsec);
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    for (int i = 0; i < n; ++i) *p++ = digits[i];
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    int off = t.offset;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The offset is shown in whole minutes, with leftover seconds dropped: 19800 gives +05:30, and
    // -3600 gives -01:00.
    off /= 60;
    p = Put2(p, static_cast<unsigned>(off / 60));
    *p++ = ':';
    p = Put2(p, static_cast<unsigned>(off % 60));
  }
  return p;
}

bool AppendRfc3339(std::string& out, const Timestamp& t) {
  char buf[kRfc3339MaxBytes];
  const char* const end = WriteRfc3339(buf, t);
  if (end == nullptr) return false;
  out.append(buf, static_cast<size_t>(end - buf));
  return true;
}

}  // namespace stormtap
