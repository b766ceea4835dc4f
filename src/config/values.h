// The value forms of the command line, apart from the option table: integers
// with base prefixes and underscores, floating point, durations such as
// "250ms" or "1m30s", and switch values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace stormtap {

// The readers below fail with the reason an option error shows after the
// value: "parse error" (InvalidArgument) when the text does not have the
// form, "value out of range" (OutOfRange) when it has it but the value does
// not fit.

// A 32-bit integer: an optional sign, then digits with an optional base
// prefix ("0x", "0o", "0b", or a leading "0" for octal); an underscore may
// stand only between digits or between the prefix and a digit.
absl::StatusOr<int32_t> ParseInt32(std::string_view s);

// Decimal or hexadecimal floating point ("0x1p-2"), "Inf"/"Infinity" with an
// optional sign, "NaN"; underscores as for integers.
absl::StatusOr<double> ParseFloat64(std::string_view s);

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, ms, s, m, h): "250ms", "1.5s", "2m30s", "-1h"; or "0".
// The total must fit in a signed 64-bit count of nanoseconds.
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A switch value: 1, t, T, TRUE, true, True and their false counterparts
// 0, f, F, FALSE, false, False.
std::optional<bool> ParseBool(std::string_view s);

// The servers of -nats: URLs separated by commas, blanks around them
// dropped, each "nats://HOST:PORT" or "tls://HOST:PORT" (the port may be left
// out) or a bare "HOST:PORT". Nothing when the list is empty or a URL has
// another scheme, no host, or a port that is not 1..65535.
std::optional<std::vector<std::string>> ParseServerUrls(std::string_view text);

}  // namespace stormtap
