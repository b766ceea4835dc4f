#include "bus/nats_message.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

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

bool AnyTls(const std::vector<std::string>& urls) {
  for (const std::string& u : urls)
    if (u.starts_with("tls://")) return true;
  return false;
}

std::string UrlForDisplay(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find('/', from), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  const std::string_view user_part = url.substr(from, at - from);
  const size_t colon = user_part.find(':');
  const std::string_view kept =
      colon == std::string_view::npos ? "" : user_part.substr(0, colon + 1);
  std::string shown(url.substr(0, from));
  shown.append(kept).append("***").append(url.substr(at));
  return shown;
}

int64_t StartTimeNanos(int64_t now_ns, int64_t since_ns) {
  if (since_ns <= 0) return now_ns;
  return since_ns >= now_ns ? 0 : now_ns - since_ns;
}

}  // namespace stormtap
