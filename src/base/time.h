// Points in time that carry their own UTC offset, civil-date arithmetic and
// the RFC 3339 form used by the JSON API.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace stormtap {

// An instant (seconds since 1970-01-01T00:00:00Z plus nanoseconds) together
// with the UTC offset it is shown in. The default value is the zero time,
// 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_seconds = kZeroUnix;
  int32_t nsec = 0;    // 0 .. 999,999,999
  int32_t offset = 0;  // seconds east of UTC
  bool operator==(const Timestamp&) const = default;
};

// English month names, January first, and weekday names, Sunday first. Every
// textual date form in the program (HTTP dates, access-log times) takes its
// names, whole or cut to three letters, from these two tables.
inline constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
inline constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
// The date of a day count since 1970-01-01.
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);
bool IsLeapYear(int64_t y);
unsigned DaysInMonth(int64_t y, unsigned m);

// The current time in the process's local time zone.
Timestamp NowLocal();
// The local zone's UTC offset, in seconds, at the given instant.
int32_t LocalOffsetAt(int64_t unix_seconds);

// Appends the RFC 3339 form: date, "T", time to the second, the fraction
// without trailing zeros when not zero, then "Z" or "+hh:mm"/"-hh:mm".
// Returns false and appends nothing when the time has no such form (the
// shown year outside 0..9999, or an offset of 24 hours or more).
bool AppendRfc3339(std::string& out, const Timestamp& t);
// The same form written at p, which has room for kRfc3339MaxBytes; returns
// the end of what was written, or nullptr (nothing written) where
// AppendRfc3339 returns false.
inline constexpr size_t kRfc3339MaxBytes = 48;
char* WriteRfc3339(char* p, const Timestamp& t);

}  // namespace stormtap
