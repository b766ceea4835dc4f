#include "bus/nats_message.h"

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace stormtap {
namespace {

absl::string_view Av(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::string MessageId(std::string_view host, std::string_view input,
                      const LinePosition& at, std::string_view run,
                      uint64_t sequence) {
  if (at.offset >= 0)
    return absl::StrCat(Av(host), "/", at.dev, ".", at.ino, "/", at.offset);
  return absl::StrCat(Av(host), "/", Av(run), "/", Av(input), "/", sequence);
}

namespace {

// "HOST" or "HOST:PORT", the host not empty, the port 1..65535; an IPv6
// address in brackets.
bool ValidHostPort(std::string_view hp) {
  if (hp.empty()) return false;
  std::string_view host = hp;
  std::string_view port;
  if (hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const size_t colon = hp.rfind(':');
             colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty() || host.find_first_of("/ ") != std::string_view::npos)
    return false;
  if (port.empty()) return true;
  int n = 0;
  return absl::SimpleAtoi(Av(port), &n) && n >= 1 && n <= 65535 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::string>> ParseServerUrls(std::string_view text) {
  std::vector<std::string> urls;
  for (absl::string_view piece : absl::StrSplit(Av(text), ',')) {
    piece = absl::StripAsciiWhitespace(piece);
    if (piece.empty()) continue;
    std::string_view url(piece.data(), piece.size());
    std::string_view rest = url;
    if (const size_t scheme = url.find("://");
        scheme != std::string_view::npos) {
      const std::string_view name = url.substr(0, scheme);
      if (name != "nats" && name != "tls") return std::nullopt;
      rest = url.substr(scheme + 3);
    }
    // User and password before an '@' are the server's business.
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
      rest = rest.substr(at + 1);
    if (!ValidHostPort(rest)) return std::nullopt;
    urls.emplace_back(url);
  }
  if (urls.empty()) return std::nullopt;
  return urls;
}

bool AnyTls(const std::vector<std::string>& urls) {
  for (const std::string& u : urls)
    if (u.starts_with("tls://")) return true;
  return false;
}

int64_t StartTimeNanos(int64_t now_ns, int64_t since_ns) {
  if (since_ns <= 0) return now_ns;
  return since_ns >= now_ns ? 0 : now_ns - since_ns;
}

}  // namespace stormtap
