// Small reply helpers: the plain-text error reply that gives all error bodies
// of the handlers the same form, and the canned answers the server writes
// itself when a request cannot be read.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace stormtap::http {

// Removes any Content-Length, sets Content-Type "text/plain; charset=utf-8"
// and X-Content-Type-Options "nosniff" (other headers already set stay), sets
// the status and makes the body the message followed by one line feed.
void WriteError(Response& res, std::string_view message, unsigned status);

// The whole answer, as bytes on the wire, that the server sends before it
// closes a connection whose request it could not read: status line
// ("400 Bad Request"), a plain-text type, "Connection: close", and the status
// line's text as the body, with no length.
std::string CannedReply(std::string_view status);

// The cross-origin headers of every answer to a request the server reads
// (none when origin is empty): Access-Control-Allow-Origin origin, the
// methods GET and OPTIONS, and the request headers a page of another origin
// may send (Content-Type, and Authorization when bearer_tokens). With
// bearer_tokens the refusals' WWW-Authenticate and Retry-After are exposed
// to such a page too.
void SetCorsHeaders(Response& res, std::string_view origin, bool bearer_tokens);

}  // namespace stormtap::http
