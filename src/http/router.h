// The request router: reads each request's target once, redirects every
// non-canonical path to its canonical form and hands the request, with its
// target read, to the handler registered for the path.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/url.h"

namespace stormtap::http {

// A handler behind the router: it gets the target the router has read.
using Route = std::function<void(const Request&, const Target&, Response&)>;

class Router {
 public:
  // Registers a handler: a pattern matches its exact path only, except "/",
  // which takes every path no other pattern matches. Call before serving.
  void Handle(std::string pattern, Route route);
  // The same for a handler that has no use for the target.
  void Handle(std::string pattern, Handler handler);

  // Answers one request: "*" → 400; a target that cannot be read → 400; a
  // non-canonical path → 301 to the canonical one; else the matching handler,
  // else "/" when registered, else 404 "404 page not found".
  void Serve(const Request& req, Response& res) const;

 private:
  std::vector<std::pair<std::string, Route>> exact_;
  Route fallback_;
};

}  // namespace stormtap::http
