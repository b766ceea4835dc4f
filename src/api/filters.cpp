/*
 * Turns the query parameters of a connections read into a RecordFilter. Each parameter that is
 * given non-empty is split on commas by Values, and each piece goes through a parser for its kind:
 * status codes or classes, methods, address blocks or country codes; host and vhost are taken as
 * they are. path is not split: a leading '~' makes the rest an RE2 expression, and anything else
 * is a prefix. Parameters are read in a fixed order, and the first failure returns InvalidArgument
 * with that parameter's message.
 */
#include "api/filters.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/expression.h"
#include "base/ip_address.h"
#include "base/numbers.h"

namespace stormtap {

namespace {

// The comma-separated values of one parameter, or nullopt when there are too
// many, one is empty or one is too long.
std::optional<std::vector<std::string_view>> Values(std::string_view v) {
  std::vector<std::string_view> out;
  // Each piece is pushed before looking for the next comma, so "" gives one empty value and "a," a
  // trailing one, both refused below.
  for (size_t from = 0;;) {
    const size_t comma = v.find(',', from);
    // When no comma is left, comma is npos and substr takes the rest of v.
    out.push_back(v.substr(from, comma - from));
    // The count is checked as the list grows, so a value with many commas stops after
    // kMaxFilterValues + 1 pieces instead of splitting all of them.
    if (out.size() > kMaxFilterValues) return std::nullopt;
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  // Emptiness and length are checked only after the count, so "a,,b" fails here.
  for (const std::string_view s : out)
    if (s.empty() || s.size() > kMaxFilterValueBytes) return std::nullopt;
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "5xx" (a class) or "404" (a code).
std::optional<StatusRange> ParseStatus(std::string_view v) {
  // The first digit may be any digit: "4xx" gives 400..499, "9xx" 900..999, and "404" gives
  // 404..404; the x may be either case.
  if (v.size() != 3 || !IsDigit(v[0])) return std::nullopt;
  const uint32_t hundreds = static_cast<uint32_t>(v[0] - '0') * 100;
  if ((v[1] == 'x' || v[1] == 'X') && (v[2] == 'x' || v[2] == 'X'))
    return StatusRange{hundreds, hundreds + 99};
  if (!IsDigit(v[1]) || !IsDigit(v[2])) return std::nullopt;
  const uint32_t code = hundreds + static_cast<uint32_t>(v[1] - '0') * 10 +
                        static_cast<uint32_t>(v[2] - '0');
  return StatusRange{code, code};
}

// A method as logs write it: letters (taken in capitals), digits, '-', '_'.
std::optional<std::string> ParseMethod(std::string_view v) {
  // At most 16 bytes. Lower case is turned to capitals before the check, so "get" matches "GET",
  // and "GE T" is refused at the space.
  if (v.size() > 16) return std::nullopt;
  std::string out(v);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    const bool ok =
        (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return out;
}

// "203.0.113.7", "203.0.113.0/24", "2001:db8::/32".
std::optional<AddressBlock> ParseBlock(std::string_view v) {
  std::string_view text = v;
  std::optional<uint64_t> bits;
  if (const size_t slash = v.find('/'); slash != std::string_view::npos) {
    text = v.substr(0, slash);
    // The prefix length must be decimal digits no larger than 128; a slash with nothing after it
    // fails here.
    bits = ParseDecimal(v.substr(slash + 1), 128);
    if (!bits) return std::nullopt;
  }
  // An address with a zone ("fe80::1%eth0") is refused.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const std::optional<IpAddress> a = ParseIpAddress(text);
  if (!a) return std::nullopt;
  AddressBlock b;
  b.bytes = a->bytes;
  if (bits) {
    // An address written in dotted form counts its prefix within the last 32 bits of the 128-bit
    // form: /24 becomes 96 + 24 = 120. An address written with ':' takes its prefix as written.
    if (a->is_v4 && text.find(':') == std::string_view::npos) {
      if (*bits > 32) return std::nullopt;
      b.bits = 96 + static_cast<int>(*bits);
    } else {
      b.bits = static_cast<int>(*bits);
    }
  }
  // The bits past the prefix play no part.
  for (int i = b.bits; i < 128; ++i)
    b.bytes[static_cast<size_t>(i / 8)] &=
        static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return b;
}

absl::Status Bad(std::string_view text) {
  return absl::InvalidArgumentError(
      absl::string_view(text.data(), text.size()));
}

// The value of a parameter, nullopt when absent or empty.
std::optional<std::string_view> Given(const http::Query& q,
                                      std::string_view key) {
  const std::optional<std::string_view> v = q.Get(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

absl::StatusOr<RecordFilter> ParseRecordFilter(const http::Query& query) {
  RecordFilter f;
  if (const auto v = Given(query, "status")) {
    const auto values = Values(*v);
    if (!values) return Bad("status inválido (5xx, 4xx,5xx o 404)");
    for (const std::string_view s : *values) {
      const std::optional<StatusRange> r = ParseStatus(s);
      if (!r) return Bad("status inválido (5xx, 4xx,5xx o 404)");
      f.statuses.push_back(*r);
    }
  }
  if (const auto v = Given(query, "method")) {
    const auto values = Values(*v);
    if (!values) return Bad("method inválido (GET,POST)");
    for (const std::string_view s : *values) {
      std::optional<std::string> m = ParseMethod(s);
      if (!m) return Bad("method inválido (GET,POST)");
      f.methods.push_back(*std::move(m));
    }
  }
  if (const auto v = Given(query, "host")) {
    const auto values = Values(*v);
    if (!values) return Bad("host inválido (nombres separados por coma)");
    f.hosts.assign(values->begin(), values->end());
  }
  if (const auto v = Given(query, "vhost")) {
    const auto values = Values(*v);
    if (!values) return Bad("vhost inválido (nombres separados por coma)");
    f.vhosts.assign(values->begin(), values->end());
  }
  if (const auto v = Given(query, "cc")) {
    const auto values = Values(*v);
    if (!values) return Bad("cc inválido (códigos de país: ES,FR)");
    for (const std::string_view s : *values) {
      const std::optional<uint16_t> cc = CountryNumber(s);
      if (!cc) return Bad("cc inválido (códigos de país: ES,FR)");
      f.countries.push_back(*cc);
    }
  }
  if (const auto v = Given(query, "path")) {
    if (v->size() > kMaxFilterValueBytes)
      return Bad("path inválido (demasiado largo, máx. 256)");
    // Given never returns an empty value, so (*v)[0] exists; a comma here is part of the prefix or
    // the expression.
    if ((*v)[0] == '~') {
      auto re = CompileExpression(v->substr(1));
      if (!re.ok())
        return Bad(absl::StrCat("path inválido (expresión RE2: ",
                                std::string(re.status().message()), ")"));
      // A successful compile that still yields no expression is refused as empty.
      if (*re == nullptr) return Bad("path inválido (expresión RE2 vacía)");
      f.path_expression = std::shared_ptr<const re2::RE2>(*std::move(re));
    } else {
      f.path_prefix = std::string(*v);
    }
  }
  if (const auto v = Given(query, "ip")) {
    const auto values = Values(*v);
    if (!values) return Bad("ip inválido (una dirección o un bloque CIDR)");
    for (const std::string_view s : *values) {
      const std::optional<AddressBlock> b = ParseBlock(s);
      if (!b) return Bad("ip inválido (una dirección o un bloque CIDR)");
      f.addresses.push_back(*b);
    }
  }
  if (const auto v = Given(query, "bot")) {
    // Only "0" and "1" are accepted; "true" or "01" are refused.
    if (*v != "0" && *v != "1") return Bad("bot inválido (0 o 1)");
    f.bot = *v == "1";
  }
  return f;
}

}  // namespace stormtap
