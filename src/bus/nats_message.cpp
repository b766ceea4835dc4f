#include "bus/nats_message.h"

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

int64_t StartTimeNanos(int64_t now_ns, int64_t since_ns) {
  if (since_ns <= 0) return now_ns;
  return since_ns >= now_ns ? 0 : now_ns - since_ns;
}

}  // namespace stormtap
