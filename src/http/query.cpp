/*
 * Splits a raw query string into decoded key/value pairs kept in their order of appearance. Get
 * scans them linearly and returns the first match, so a repeated name yields its first value.
 */
#include "http/query.h"

#include "http/url.h"

namespace stormtap::http {

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{}
                                        : raw.substr(amp + 1);
    // A pair holding ";" is dropped whole, so "a=1;b=2" yields nothing, while "a=1&&b" yields a=1
    // and then b with an empty value, the empty middle pair being skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto k = QueryUnescape(key);
    if (!k) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    q.pairs_.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

std::optional<std::string_view> Query::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace stormtap::http
