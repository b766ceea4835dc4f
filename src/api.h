// The HTTP interface of stormtap: the handler tree (CORS wrapper, method
// filter, router, static files, health check) and the two JSON endpoints.
#pragma once

#include <string_view>

#include "flags.h"
#include "http/message.h"
#include "store.h"

namespace stormtap {

// Builds the one request handler the server serves, once at start-up.
http::Handler routes(Store& store, const config& cfg);

// The plain-text error reply: message plus "\n", text/plain, nosniff.
void writeError(http::Response& res, std::string_view message, unsigned status);

}  // namespace stormtap
