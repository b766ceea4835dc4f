// Small reply helpers shared by every handler: the plain-text error reply
// that gives all error bodies of the server the same form.
#pragma once

#include <string_view>

#include "http/message.h"

namespace stormtap::http {

// Removes any Content-Length, sets Content-Type "text/plain; charset=utf-8"
// and X-Content-Type-Options "nosniff" (other headers already set stay), sets
// the status and makes the body the message followed by one line feed.
void WriteError(Response& res, std::string_view message, unsigned status);

}  // namespace stormtap::http
