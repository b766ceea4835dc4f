// HTTP dates: the one writer (the fixed "Sun, 06 Nov 1994 08:49:37 GMT"
// form, used for Date and Last-Modified) and the one reader (that form, the
// older "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stormtap {

// The seconds since the epoch of an HTTP date in any of the three forms; day
// and month names in any letter case. Nullopt for any other text, or a date
// or time of day that does not exist.
std::optional<int64_t> ParseHttpDate(std::string_view s);

// The fixed form of an instant, always in GMT.
std::string FormatHttpDate(int64_t unix_seconds);

// The fixed form of the current time, for the Date header.
std::string HttpDateNow();

}  // namespace stormtap
