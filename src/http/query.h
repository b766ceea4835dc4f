// Decoding of URL query strings by the HTML form rules: "&"-separated pairs,
// "+" for a space, "%XX" for a byte, the first value of a name counting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/url.h"

namespace stormtap::http {

// Undoes the query-component escaping: "+" becomes a space and "%" with two
// hex digits the byte they name. Nullopt for a malformed escape.
inline std::optional<std::string> QueryUnescape(std::string_view s) {
  return PercentDecode(s, PlusMeans::kSpace);
}

// The decoded pairs of one query string, in their order of appearance.
class Query {
 public:
  // Pairs split on "&", key and value at the first "=" (no "=": empty
  // value). Empty pairs, pairs holding ";" and pairs with a malformed
  // escape in key or value are left out.
  static Query Parse(std::string_view raw);

  // The first value given for key (case-sensitive), if any.
  std::optional<std::string_view> Get(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const {
    return pairs_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace stormtap::http
