/*
 * Builds a directory listing page. Entries are sorted by byte-wise name, and each is linked by its
 * path-escaped name and shown HTML-escaped inside a pre block, with a slash added for directories.
 */
#include "http/static/listing.h"

#include <algorithm>
#include <string_view>

#include "http/url.h"

namespace stormtap::http {

std::string ListingHtml(std::vector<DirEntry> entries) {
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : entries) {
    std::string n = e.name;
    if (e.is_dir) n.push_back('/');
    // An entry named "a:b" becomes the link "./a:b" (once escaped), so it doesn't read as a
    // scheme.
    std::string href = EscapePath(n);
    // A colon in the first segment would read as a scheme: make it relative.
    if (std::string_view(n).substr(0, n.find('/')).find(':') !=
        std::string_view::npos)
      href = "./" + href;
    body += "<a href=\"" + href + "\">" + HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

}  // namespace stormtap::http
