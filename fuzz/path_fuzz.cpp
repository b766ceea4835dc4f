// Fuzzes request targets and URL paths: the canonical path is rooted, has no
// empty, "." or ".." segments and is its own canonical form; an escaped path
// decodes back to itself; HTML escaping leaves no special character.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/url.h"

using namespace stormtap::http;

namespace {

// Checks that CleanPath gives a rooted path with no "//" and no dot segments, that it is
// idempotent, that it keeps a trailing slash and that it grows by at most one byte; PathClean is
// held only to being non-empty and idempotent.
void CheckClean(std::string_view p) {
  const std::string c = CleanPath(p);
  FUZZ_CHECK(!c.empty() && c[0] == '/', "cleanPath gives \"%s\"", c.c_str());
  FUZZ_CHECK(c.find("//") == std::string::npos, "\"//\" in \"%s\"", c.c_str());
  FUZZ_CHECK(
      c.find("/./") == std::string::npos && c.find("/../") == std::string::npos,
      "dot segment in \"%s\"", c.c_str());
  // The searches above need a slash after the dot, so a dot segment at the very end, as in
  // "/a/..", only shows up here.
  FUZZ_CHECK(!c.ends_with("/.") && !c.ends_with("/.."),
             "dot segment at the end of \"%s\"", c.c_str());
  FUZZ_CHECK(CleanPath(c) == c, "cleanPath not idempotent on \"%s\"",
             c.c_str());
  // A trailing slash stays (the root aside, which is all slash).
  if (!p.empty() && p.back() == '/')
    FUZZ_CHECK(c.back() == '/', "trailing slash lost in \"%s\"", c.c_str());
  // The one spare byte is room for the leading slash that an unrooted input must gain: "a" (1
  // byte) may become "/a" (2 bytes).
  FUZZ_CHECK(c.size() <= p.size() + 1, "cleanPath grew \"%s\"", c.c_str());

  const std::string pc = PathClean(p);
  FUZZ_CHECK(!pc.empty(), "pathClean empty");
  FUZZ_CHECK(PathClean(pc) == pc, "pathClean not idempotent on \"%s\"",
             pc.c_str());
}

// Escaped output may hold only printable ASCII outside the delimiters and quotes listed, and it
// must decode back to the input byte for byte.
void CheckEscape(std::string_view p) {
  const std::string e = EscapePath(p);
  for (size_t i = 0; i < e.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(e[i]);
    FUZZ_CHECK(b > 0x20 && b < 0x7f && b != '?' && b != '#' && b != '"' &&
                   b != '\'' && b != '<' && b != '>' && b != '\\' && b != ' ',
               "escapePath leaves byte 0x%02x", b);
  }
  const auto un = UnescapePath(e);
  FUZZ_CHECK(un && *un == p, "unescapePath(escapePath(p)) != p");
  // Only a rooted input reads as an origin-form target; since "?" is escaped, the target must have
  // no query and must give p back.
  if (!p.empty() && p[0] == '/') {
    const auto t = ParseTarget(e);
    FUZZ_CHECK(t && t->path == p && !t->has_query,
               "parseTarget(escapePath(p)) does not give p back");
  }
}

// Only targets that ParseTarget accepts are checked; any accepted target must be free of control
// bytes and DEL.
void CheckTarget(std::string_view s) {
  const auto t = ParseTarget(s);
  if (!t) return;
  for (char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7f, "control byte accepted");
  }
  // The asterisk form has no raw path to decode, so it stops before the path checks.
  if (s == "*") {
    FUZZ_CHECK(t->path == "*", "\"*\" target");
    return;
  }
  // The raw path decodes to the path, and rebuilds the target's tail.
  const auto decoded = UnescapePath(t->raw_path);
  FUZZ_CHECK(decoded && *decoded == t->path,
             "path is not the decoded raw path");
  // The raw path has no "?", so it and the query split at the first "?": for "/a%20b?x=1", the
  // tail must equal the whole target, with raw path "/a%20b" and raw query "x=1".
  std::string tail = t->raw_path;
  if (t->has_query) tail += "?" + t->raw_query;
  FUZZ_CHECK(s.ends_with(tail), "target does not end with its path and query");
  // Only an origin-form target must be the tail exactly; other forms need only end with it.
  if (s[0] == '/')
    FUZZ_CHECK(tail == s, "origin-form target not split exactly");
  FUZZ_CHECK(t->raw_path.find('?') == std::string::npos,
             "\"?\" in the raw path");
  FUZZ_CHECK(t->raw_path.empty() || t->raw_path[0] == '/', "raw path \"%s\"",
             t->raw_path.c_str());
}

void CheckHtml(std::string_view s) {
  const std::string h = HtmlEscape(s);
  FUZZ_CHECK(h.find_first_of("<>\"'") == std::string::npos,
             "special character left by htmlEscape");
  // Undo the five entities; the text must come back.
  std::string back;
  // Decodes the five entities by hand; any other byte is copied as it stands.
  for (size_t i = 0; i < h.size();) {
    static constexpr std::string_view kEnt[][2] = {{"&amp;", "&"},
                                                   {"&lt;", "<"},
                                                   {"&gt;", ">"},
                                                   {"&#34;", "\""},
                                                   {"&#39;", "'"}};
    bool matched = false;
    if (h[i] == '&') {
      for (const auto& e : kEnt) {
        if (std::string_view(h).substr(i, e[0].size()) == e[0]) {
          back += e[1];
          i += e[0].size();
          matched = true;
          break;
        }
      }
      // Any "&" that starts none of the five entities means an input "&" was left unescaped, so
      // the output could not be undone.
      FUZZ_CHECK(matched, "bare \"&\" in htmlEscape output");
      continue;
    }
    back += h[i++];
  }
  FUZZ_CHECK(back == s, "htmlEscape does not invert");
}

}  // namespace

// Every input goes through all four checks, since each reads the same bytes in a different role.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view s = owned;
  CheckTarget(s);
  CheckClean(s);
  CheckEscape(s);
  CheckHtml(s);
  // The router's view: the decoded path of a target, made canonical.
  if (auto t = ParseTarget(s); t && t->path != "*") CheckClean(t->path);
  return 0;
}
