// Request targets and URL paths: splitting and decoding a request target,
// the canonical form of a path and the escaped form a URL path needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stormtap::http {

struct Target {
  std::string path;        // percent-decoded path ("" only for an absolute-form
                           // target without one)
  std::string raw_path;    // the path as it came, still escaped
  std::string raw_query;   // what follows the first "?", without it
  bool has_query = false;  // the target held a "?" (even with nothing after it)
};

// Splits an origin-form target ("/path?query"), also taking "*" and the
// absolute form ("http://host/path?query"). Nullopt for a bad percent escape,
// a control byte or any other form.
std::optional<Target> ParseTarget(std::string_view target);

// The value of one hexadecimal digit, or -1.
int HexValue(char c);

// Decodes percent escapes of a URL path ("+" stays "+"); nullopt for a bad
// escape.
std::optional<std::string> UnescapePath(std::string_view s);

// The canonical path: "" is "/", a leading "/" is added, "." and ".."
// segments are resolved, repeated slashes collapse, a trailing slash stays.
std::string CleanPath(std::string_view p);

// Lexical clean of a slash-separated path (no trailing slash kept; "" is ".").
std::string PathClean(std::string_view p);

// The path percent-escaped as a URL path needs it ("?", "#", "%", spaces,
// quotes and every byte outside the safe set); "*" stays "*".
std::string EscapePath(std::string_view p);

// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);

}  // namespace stormtap::http
