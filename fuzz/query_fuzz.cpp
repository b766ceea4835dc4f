// Fuzzes the query-string decoder against a plain restatement of the form
// rules: "&"-separated pairs, key and value at the first "=", "+" a space,
// "%XX" a byte; empty pairs, pairs with ";" and bad escapes left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "http/query.h"

using namespace stormtap::http;

namespace {

// Gives the value of a hex digit in either case, or -1 so that callers can test for a bad digit
// with < 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// This is the reference decoder: "+" becomes a space and "%" must be followed by two hex digits,
// or the whole string fails; "%41" gives "A", while "a%2" and "%zz" fail.
std::optional<std::string> UnescapeRef(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Because i < s.size(), the subtraction cannot wrap; fewer than three bytes from "%" means
      // the escape is cut short.
      if (s.size() - i < 3 || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0)
        return std::nullopt;
      // For example, "%4a" gives 4*16 + 10 = 74, which is "J".
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Escapes every byte except the unreserved ones, and writes a space as "+"; a literal "+" becomes
// "%2B", so decoding it cannot turn it into a space.
std::string EscapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
               c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low: 0x2B gives "%2B".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view raw = owned;

  const auto un = QueryUnescape(raw);
  const auto ref = UnescapeRef(raw);
  FUZZ_CHECK(un.has_value() == ref.has_value(), "queryUnescape %s, expected %s",
             un ? "ok" : "failed", ref ? "ok" : "failed");
  if (un) FUZZ_CHECK(*un == *ref, "queryUnescape decodes differently");
  if (un) {
    // Re-encoding the decoded text and decoding it again must give the same bytes back.
    const auto back = QueryUnescape(EscapeAll(*un));
    FUZZ_CHECK(back && *back == *un,
               "escape then unescape is not the identity");
  }

  // The pairs, as the rules give them.
  std::vector<std::pair<std::string, std::string>> want;
  std::string_view rest = raw;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{}
                                         : rest.substr(amp + 1);
    // An empty pair, or one holding ";", is dropped whole: "a=1;b=2&&c" yields only ("c", "").
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = UnescapeRef(pair.substr(0, eq));
    // A pair with no "=" has the whole pair as its key and an empty value.
    auto v = UnescapeRef(eq == std::string_view::npos ? std::string_view{}
                                                      : pair.substr(eq + 1));
    // A bad escape in either the key or the value drops the pair.
    if (k && v) want.emplace_back(std::move(*k), std::move(*v));
  }
  const Query q = Query::Parse(raw);
  // The comparison is exact, so order and duplicate keys must match too.
  FUZZ_CHECK(q.pairs() == want, "Query::parse gives %zu pairs, expected %zu",
             q.pairs().size(), want.size());

  // get: the first value of a name.
  for (const auto& [k, v] : want) {
    // For each key, Get must return the value of its first pair, found by scanning the expected
    // pairs in order and stopping at the first match.
    const auto got = q.Get(k);
    FUZZ_CHECK(got.has_value(), "get misses a present key");
    for (const auto& [k2, v2] : want) {
      if (k2 == k) {
        FUZZ_CHECK(*got == v2, "get is not the first value");
        break;
      }
    }
  }

  // The raw query of an origin-form target is what follows its first "?".
  const size_t qm = raw.find('?');
  // Only for an origin-form target must the raw query be the text after the first "?"; with no
  // "?", it must be empty.
  if (const auto t = ParseTarget(raw); t && raw.starts_with('/')) {
    FUZZ_CHECK(
        t->raw_query == (qm == std::string_view::npos ? std::string_view{}
                                                      : raw.substr(qm + 1)),
        "raw query of the target");
  }
  return 0;
}
