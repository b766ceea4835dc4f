/*
 * Reads request header fields: the value of a named field, and trims whitespace from both ends of
 * a view.
 */
#include "http/fields.h"

namespace stormtap::http {

std::string_view FieldValue(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view{} : std::string_view(it->value());
}

std::string_view TrimOws(std::string_view s) {
  auto ws = [](char c) {
    // Only these four bytes count as whitespace; other control characters stay in the value.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace stormtap::http
