/*
 * Builds plain-text answers: an error body written into a Response, the raw bytes of a canned
 * reply that closes the connection, and the cross-origin headers added to an answer.
 */
#include "http/reply.h"

#include <string>

#include "absl/strings/str_format.h"

namespace stormtap::http {

void WriteError(Response& res, std::string_view message, unsigned status) {
  // Erasing it means no length set earlier for a different body stays on the error reply.
  res.erase(bhttp::field::content_length);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  res.body() = std::move(body);
}

// For "400 Bad Request" the body is those same 15 bytes; with no Content-Length, the client finds
// the body's end when the connection closes.
std::string CannedReply(std::string_view status) {
  return absl::StrFormat(
      "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n%s",
      status, status);
}

void SetCorsHeaders(Response& res, std::string_view origin,
                    bool bearer_tokens) {
  if (origin.empty()) return;
  res.set(bhttp::field::access_control_allow_origin, origin);
  res.set(bhttp::field::access_control_allow_methods, "GET, OPTIONS");
  res.set(bhttp::field::access_control_allow_headers,
          bearer_tokens ? "Content-Type, Authorization" : "Content-Type");
  if (bearer_tokens) {
    res.set(bhttp::field::access_control_expose_headers,
            "WWW-Authenticate, Retry-After");
  }
}

}  // namespace stormtap::http
