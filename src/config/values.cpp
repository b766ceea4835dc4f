/*
 * Reads the text values of the command-line options. ParseInt32 takes the sign itself and passes
 * the digits to ParseUnsigned, which finds the base and adds up digits with an overflow check.
 * ParseFloat64 checks the shape, strips underscores and leaves the conversion to strtod.
 * ParseDuration adds up number-and-unit segments in unsigned nanoseconds, and ParseServerUrls
 * splits a list and checks each host and port with ValidHostPort. Underscore placement is checked
 * afterwards by UnderscoreOk on the original text.
 */
#include "config/values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "base/numbers.h"

namespace stormtap {
namespace {

// The two reasons a value is refused.
absl::Status SyntaxError() { return absl::InvalidArgumentError("parse error"); }
absl::Status RangeError() {
  return absl::OutOfRangeError("value out of range");
}

char Lower(char c) {
  return absl::ascii_tolower(static_cast<unsigned char>(c));
}

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool UnderscoreOk(std::string_view s) {
  // A state machine: saw is '^' at the start, '0' after a digit (or the prefix, which counts as
  // one), '_' after an underscore and '!' after anything else. An underscore needs a digit right
  // before it, and only a digit may follow it. So "1_000" and "0x_ff" pass, while "1__0", "_1" and
  // "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned integer with an optional base prefix ("0x", "0o", "0b", or a
// leading "0" for octal) and underscores between digits, at most max_val. The
// digits are read in order: the first that does not belong to the base is a
// syntax error, the first that takes the value past max_val a range error.
absl::StatusOr<uint64_t> ParseUnsigned(std::string_view s, uint64_t max_val) {
  // A lone "0", or a "0" and a letter in under three characters, takes the octal branch. So "0"
  // yields 0, and "0x" fails on 'x' as a bad octal digit.
  if (s.empty()) return SyntaxError();
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return SyntaxError();
    }
    if (d >= base) return SyntaxError();
    // The check comes before the multiply. With max_val 4294967295, n 429496729 and digit 6,
    // (4294967295 - 6) / 10 is 429496728, so this is a range error before n could pass the limit.
    if (n > (max_val - d) / base) return RangeError();
    n = n * base + d;
  }
  // Underscores were skipped while reading, so their places are checked here against the whole
  // text, prefix included.
  if (underscores && !UnderscoreOk(s0)) return SyntaxError();
  return n;
}

absl::string_view Av(std::string_view s) { return {s.data(), s.size()}; }

// "HOST" or "HOST:PORT", the host not empty, the port 1..65535; an IPv6
// address in brackets.
bool ValidHostPort(std::string_view hp) {
  if (hp.empty()) return false;
  std::string_view host = hp;
  std::string_view port;
  // Inside brackets the host ends at the first ']', and only ":PORT" may follow it; "[]" is
  // refused as an empty host.
  if (hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const size_t colon = hp.rfind(':');
             colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty() || host.find_first_of("/ ") != std::string_view::npos)
    return false;
  if (port.empty()) return true;
  int n = 0;
  // SimpleAtoi also accepts a sign, so the port must be all digits too; leading zeros pass, as
  // "0080" for 80.
  return absl::SimpleAtoi(Av(port), &n) && n >= 1 && n <= 65535 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

absl::StatusOr<int32_t> ParseInt32(std::string_view s) {
  if (s.empty()) return SyntaxError();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  absl::StatusOr<uint64_t> un =
      ParseUnsigned(s, std::numeric_limits<uint32_t>::max());
  if (!un.ok()) return un.status();
  // Magnitudes up to 2^31 are read, one more than INT32_MAX, so "-2147483648" gives INT32_MIN
  // while "2147483648" is a range error. The negation is done in 64 bits, where 2^31 fits.
  const uint64_t cutoff = uint64_t{1} << 31;
  if (!neg && *un >= cutoff) return RangeError();
  if (neg && *un > cutoff) return RangeError();
  return neg ? static_cast<int32_t>(-static_cast<int64_t>(*un))
             : static_cast<int32_t>(*un);
}

// Decimal or hexadecimal floating point, "Inf"/"Infinity" with an optional
// sign, "NaN"; underscores between digits.
absl::StatusOr<double> ParseFloat64(std::string_view s) {
  if (s.empty()) return SyntaxError();
  {
    // The special words are tried before the shape. "NaN" is only taken unsigned, so "-nan" falls
    // through and fails below for lack of digits.
    std::string_view t = s;
    double sign = 1;
    bool has_sign = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      has_sign = true;
      t.remove_prefix(1);
    }
    // Debian's Abseil has its own string_view type.
    const absl::string_view word(t.data(), t.size());
    if (absl::EqualsIgnoreCase(word, "inf") ||
        absl::EqualsIgnoreCase(word, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    if (!has_sign && absl::EqualsIgnoreCase(word, "nan")) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  // Check the shape, dropping underscores, then let strtod convert.
  std::string clean;
  clean.reserve(s.size());
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') clean.push_back(s[i++]);
  bool hex = false;
  // The prefix needs a character after "0x". A bare "0x" is read as the digit 0 followed by an 'x'
  // that fails as an exponent letter.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean.append(s.substr(i, 2));
    i += 2;
  }
  bool underscores = false, saw_digits = false, saw_dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) return SyntaxError();
      saw_dot = true;
      clean.push_back(c);
      continue;
    }
    bool digit =
        (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    // The mantissa stops at the first other character, which may only be the exponent letter; in
    // hex 'e' is a digit, so there the exponent letter is 'p'.
    if (!digit) break;
    saw_digits = true;
    clean.push_back(c);
  }
  if (!saw_digits) return SyntaxError();
  if (i < s.size()) {
    char e = Lower(s[i]);
    if (e != (hex ? 'p' : 'e')) return SyntaxError();
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool exp_digits = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') return SyntaxError();
      exp_digits = true;
      clean.push_back(c);
    }
    if (!exp_digits) return SyntaxError();
  } else if (hex) {
    return SyntaxError();  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (underscores && !UnderscoreOk(s)) return SyntaxError();
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return SyntaxError();
  // Only overflow to infinity is refused: "1e400" is a range error, while "1e-400" returns its
  // small or zero result even if ERANGE is set.
  if (errno == ERANGE && std::isinf(v)) return RangeError();
  return v;
}

// A duration such as "250ms", "1.5s", "2m30s", "-1h" or "0".
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // Totals are kept unsigned up to 2^63, one past INT64_MAX, so that the most negative duration
  // can be read. Every overflow here is a syntax error.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return SyntaxError();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return SyntaxError();
    // Each turn reads one segment: whole digits, an optional fraction, then a unit. "2m30s" takes
    // two turns, adding 120e9 and 30e9 ns.
    size_t i = LeadingDigits(s);
    uint64_t v = 0;
    if (i > 0) {
      const std::optional<uint64_t> whole = ParseDecimal(s.substr(0, i), kMax);
      if (!whole) return SyntaxError();
      v = *whole;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Fraction digits past what fits in f are dropped, and scale stops growing with them, so
        // the fraction is only truncated.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return SyntaxError();
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // A number without a unit fails here; only a bare "0" goes without one.
    if (i == 0) return SyntaxError();
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ull * 1000000000;
    else if (u == "h")
      unit = 3600ull * 1000000000;
    else
      return SyntaxError();
    if (v > kMax / unit) return SyntaxError();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled through double and truncated: "1.5s" has f 5 and scale 10, so 5 ×
      // (1e9 / 10) = 5e8 is added to 1e9.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kMax) return SyntaxError();
    }
    d += v;
    if (d > kMax) return SyntaxError();
  }
  // Negating in unsigned arithmetic lets a total of 2^63 become INT64_MIN; a positive total must
  // be at most INT64_MAX.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return SyntaxError();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Only these twelve spellings are accepted; another mix of case, such as "tRUE", gives nothing.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True")
    return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False")
    return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> ParseServerUrls(std::string_view text) {
  std::vector<std::string> urls;
  for (absl::string_view piece : absl::StrSplit(Av(text), ',')) {
    piece = absl::StripAsciiWhitespace(piece);
    if (piece.empty()) continue;
    std::string_view url(piece.data(), piece.size());
    std::string_view rest = url;
    if (const size_t scheme = url.find("://");
        scheme != std::string_view::npos) {
      const std::string_view name = url.substr(0, scheme);
      // Any other scheme refuses the whole list, not just that piece.
      if (name != "nats" && name != "tls") return std::nullopt;
      rest = url.substr(scheme + 3);
    }
    // User and password before an '@' are the server's business.
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
      rest = rest.substr(at + 1);
    if (!ValidHostPort(rest)) return std::nullopt;
    urls.emplace_back(url);
  }
  // A text with no non-blank piece, such as "" or " , ", gives nothing.
  if (urls.empty()) return std::nullopt;
  return urls;
}

}  // namespace stormtap
