#include "http/reply.h"

#include <string>

#include "absl/strings/str_format.h"

namespace stormtap::http {

void WriteError(Response& res, std::string_view message, unsigned status) {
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

std::string CannedReply(std::string_view status) {
  return absl::StrFormat(
      "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n%s",
      status, status);
}

}  // namespace stormtap::http
