#include "base/http_date.h"

#include <ctime>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "base/numbers.h"
#include "base/time.h"

namespace stormtap {
namespace {

// A cursor over a date text; every step fails once anything does not fit.
struct DateScanner {
  std::string_view s;
  bool ok = true;

  void Lit(std::string_view l) {
    if (ok && s.substr(0, l.size()) == l) {
      s.remove_prefix(l.size());
    } else {
      ok = false;
    }
  }
  // One of the names, either cut to its first three letters or whole, in any
  // letter case; its index.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names, bool whole) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      std::string_view n = whole ? names[i] : names[i].substr(0, 3);
      const std::string_view head = s.substr(0, n.size());
      if (absl::EqualsIgnoreCase(absl::string_view(head.data(), head.size()),
                                 absl::string_view(n.data(), n.size()))) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  // Between min_digits and max_digits decimal digits.
  int Num(size_t min_digits, size_t max_digits) {
    if (!ok) return -1;
    const size_t n = std::min(LeadingDigits(s), max_digits);
    if (n < min_digits) {
      ok = false;
      return -1;
    }
    const int v = static_cast<int>(*ParseDecimal(s.substr(0, n)));
    s.remove_prefix(n);
    return v;
  }
  // A zone name: three to five capital letters; every one is taken as UTC.
  void Zone() {
    size_t i = 0;
    while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
    if (!ok || i < 3 || i > 5) {
      ok = false;
      return;
    }
    s.remove_prefix(i);
  }
};

std::optional<int64_t> MakeTime(int64_t y, int mon, int d, int h, int mi,
                                int sec) {
  if (mon < 0 || mon > 11 || d < 1 ||
      d > static_cast<int>(DaysInMonth(y, static_cast<unsigned>(mon + 1))) ||
      h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(y, static_cast<unsigned>(mon + 1),
                       static_cast<unsigned>(d)) *
             86400 +
         h * 3600 + mi * 60 + sec;
}

}  // namespace

std::optional<int64_t> ParseHttpDate(std::string_view s) {
  // The fixed form: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    DateScanner d{s};
    d.Name(kWeekdayNames, false);
    d.Lit(", ");
    int day = d.Num(2, 2);
    d.Lit(" ");
    int mon = d.Name(kMonthNames, false);
    d.Lit(" ");
    int year = d.Num(4, 4);
    d.Lit(" ");
    int h = d.Num(1, 2);
    d.Lit(":");
    int mi = d.Num(2, 2);
    d.Lit(":");
    int sec = d.Num(2, 2);
    d.Lit(" GMT");
    if (d.ok && d.s.empty()) return MakeTime(year, mon, day, h, mi, sec);
  }
  // The older form with a two-digit year: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    DateScanner d{s};
    d.Name(kWeekdayNames, true);
    d.Lit(", ");
    int day = d.Num(2, 2);
    d.Lit("-");
    int mon = d.Name(kMonthNames, false);
    d.Lit("-");
    int yy = d.Num(2, 2);
    d.Lit(" ");
    int h = d.Num(1, 2);
    d.Lit(":");
    int mi = d.Num(2, 2);
    d.Lit(":");
    int sec = d.Num(2, 2);
    d.Lit(" ");
    d.Zone();
    if (d.ok && d.s.empty())
      return MakeTime(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, h, mi, sec);
  }
  // The C library's form: "Sun Nov  6 08:49:37 1994"
  {
    DateScanner d{s};
    d.Name(kWeekdayNames, false);
    d.Lit(" ");
    int mon = d.Name(kMonthNames, false);
    d.Lit(" ");
    if (d.ok && d.s.substr(0, 1) == " ") d.s.remove_prefix(1);
    int day = d.Num(1, 2);
    d.Lit(" ");
    int h = d.Num(1, 2);
    d.Lit(":");
    int mi = d.Num(2, 2);
    d.Lit(":");
    int sec = d.Num(2, 2);
    d.Lit(" ");
    int year = d.Num(4, 4);
    if (d.ok && d.s.empty()) return MakeTime(year, mon, day, h, mi, sec);
  }
  return std::nullopt;
}

std::string FormatHttpDate(int64_t t) {
  const int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  const int64_t secs = t - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // 1970-01-01 was a Thursday.
  const int wd = static_cast<int>(((days % 7) + 11) % 7);
  return absl::StrFormat("%s, %02u %s %04d %02d:%02d:%02d GMT",
                         kWeekdayNames[wd].substr(0, 3), d,
                         kMonthNames[m - 1].substr(0, 3), y, secs / 3600,
                         secs / 60 % 60, secs % 60);
}

std::string HttpDateNow() {
  return FormatHttpDate(static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace stormtap
