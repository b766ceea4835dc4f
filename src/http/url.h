// Request targets and URL paths: splitting and decoding a request target,
// the canonical form of a path and the escaped form a URL path needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace stormtap::http {

// A request target read once by the router and handed to the handler behind
// it, so no handler reads the raw target again.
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

// What a "+" stands for in an escaped text.
enum class PlusMeans {
  kPlus,   // itself, as in a URL path
  kSpace,  // a space, as in a query string
};

// The one percent-decoder: "%" with two hexadecimal digits becomes the byte
// they name, "+" what `plus` says, every other byte stays. Nullopt when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s, PlusMeans plus);

// Decodes percent escapes of a URL path ("+" stays "+"); nullopt for a bad
// escape.
inline std::optional<std::string> UnescapePath(std::string_view s) {
  return PercentDecode(s, PlusMeans::kPlus);
}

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
