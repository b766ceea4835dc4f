/*
 * Dispatches requests by exact path, with "/" as the catch-all. Handle keeps patterns in
 * registration order, and a pattern registered again replaces its handler. Serve reads the target,
 * answers "*" and unreadable targets with 400, and redirects non-canonical paths. It then scans
 * the exact list before trying the fallback. Handlers that take no target are wrapped so they
 * ignore it.
 */
#include "http/router.h"

#include "http/reply.h"
#include "http/url.h"

namespace stormtap::http {

void Router::Handle(std::string pattern, Handler handler) {
  Handle(std::move(pattern),
         [handler = std::move(handler)](const Request& req, const Target&,
                                        Response& res) { handler(req, res); });
}

void Router::Handle(std::string pattern, Route h) {
  if (pattern == "/") {
    fallback_ = std::move(h);
    return;
  }
  // Replacing in place keeps each pattern in the list once, so the first match in Serve is the
  // only one.
  for (auto& [p, existing] : exact_) {
    if (p == pattern) {
      existing = std::move(h);
      return;
    }
  }
  exact_.emplace_back(std::move(pattern), std::move(h));
}

void Router::Serve(const Request& req, Response& res) const {
  const std::string_view raw_target = req.target();
  if (raw_target == "*") {
    // Only the server itself answers "OPTIONS *"; nothing else is served there.
    res.result(bhttp::status::bad_request);
    if (req.version() >= 11) res.set(bhttp::field::connection, "close");
    res.keep_alive(false);
    res.body().clear();
    return;
  }
  auto target = ParseTarget(raw_target);
  if (!target) {
    res.result(bhttp::status::bad_request);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = "400 Bad Request";
    return;
  }

  const std::string canonical = CleanPath(target->path);
  // A path whose cleaned form differs never reaches a handler: only the path is cleaned and
  // escaped, and the raw query is appended unchanged.
  if (canonical != target->path) {
    std::string location = EscapePath(canonical);
    if (!target->raw_query.empty()) {
      location.push_back('?');
      location.append(target->raw_query);
    }
    res.result(bhttp::status::moved_permanently);
    res.set(bhttp::field::location, location);
    const auto method = req.method_string();
    if (method == "GET" || method == "HEAD") {
      res.set(bhttp::field::content_type, "text/html; charset=utf-8");
      // HEAD gets the same body length; the server drops the body itself.
      res.body() =
          "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    } else {
      res.body().clear();
    }
    return;
  }

  // At this point the canonical path equals target->path, so patterns compare against the path as
  // the client sent it.
  for (const auto& [pattern, h] : exact_) {
    if (pattern == canonical) {
      h(req, *target, res);
      return;
    }
  }
  if (fallback_) {
    fallback_(req, *target, res);
    return;
  }
  WriteError(res, "404 page not found", 404);
}

}  // namespace stormtap::http
