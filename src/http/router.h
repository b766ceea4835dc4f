// The request router: plain-path patterns mapped to handlers, with the
// redirect of every non-canonical path to its canonical form.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace stormtap::http {

class Router {
 public:
  // Registers a handler: a pattern matches its exact path only, except "/",
  // which takes every path no other pattern matches. Call before serving.
  void handle(std::string pattern, Handler h);

  // Answers one request: "*" → 400; a target that cannot be read → 400; a
  // non-canonical path → 301 to the canonical one; else the matching handler,
  // else "/" when registered, else 404 "404 page not found".
  void serve(const Request& req, Response& res) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  Handler fallback_;
};

}  // namespace stormtap::http
