/*
 * Parses request targets into a decoded path and a raw query, and turns paths back into canonical
 * or escaped text. ParseTarget splits a target and decodes its path through PercentDecode;
 * PathClean resolves segments lexically, and CleanPath builds on it to add a leading slash and
 * keep a trailing one. EscapePath and HtmlEscape produce text for URLs and HTML. No function keeps
 * any state.
 */
#include "http/url.h"

#include <vector>

#include "absl/strings/ascii.h"

namespace stormtap::http {
namespace {

// The value of one hexadecimal digit, or -1.
int HexValue(char c) {
  // Both cases are accepted, so "%2f" and "%2F" decode alike.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a URL path may carry unescaped: the unreserved ones, and the
// reserved ones that keep no special meaning in a path as a whole.
bool PathSafe(unsigned char c) {
  // "%" is outside the set, so EscapePath's output decodes back through UnescapePath to the same
  // bytes.
  if (absl::ascii_isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The length of a leading "scheme:" ("http:"), 0 when there is none.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !absl::ascii_isalpha(static_cast<unsigned char>(s[0])))
    return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i + 1;
    if (!absl::ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, PlusMeans plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == PlusMeans::kSpace) {
      out.push_back(' ');
      continue;
    }
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // With s = "%4", i + 2 is 2, not below the size 2, so the truncated escape is rejected.
    if (i + 2 >= s.size()) return std::nullopt;  // fewer than two bytes follow
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    // Checked over the whole target, query included, before any splitting.
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  Target t;
  std::string_view rest = target;
  if (rest == "*") {
    t.path = t.raw_path = "*";
    return t;
  }
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') {
    // Absolute form: "scheme://authority" then the path.
    size_t n = SchemeLength(rest);
    if (n == 0 || rest.substr(n, 2) != "//") return std::nullopt;
    rest.remove_prefix(n + 2);
    size_t end = rest.find_first_of("/?");
    if (end == std::string_view::npos) end = rest.size();
    rest.remove_prefix(end);
  }
  // The query is split off before decoding, so an escaped "%3F" stays in the path.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    t.has_query = true;
    t.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto decoded = UnescapePath(rest);
  if (!decoded) return std::nullopt;
  t.raw_path = std::string(rest);
  t.path = std::move(*decoded);
  return t;
}

std::string PathClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Rooted paths drop ".." at the top, so "/../a" becomes "/a"; unrooted ones keep it, so
      // "../a/.." becomes "..", while "a/b/../c" becomes "a/c".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Only an unrooted path whose segments all cancel, such as "a/..", ends empty; a rooted one
  // keeps its "/".
  if (out.empty()) return ".";
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string full;
  if (p[0] != '/') full.push_back('/');
  full.append(p);
  std::string np = PathClean(full);
  // "docs//a/../b/" becomes "/docs//a/../b/", cleans to "/docs/b" and gets its slash back as
  // "/docs/b/"; the check against "/" keeps "/" from becoming "//".
  if (full.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string EscapePath(std::string_view p) {
  if (p == "*") return "*";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    auto b = static_cast<unsigned char>(c);
    if (PathSafe(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      // Uppercase hex digits: a space becomes "%20", "?" becomes "%3F".
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // Numeric references cover both quote marks, so the result can sit inside single- or
        // double-quoted attributes as well as in element text.
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace stormtap::http
