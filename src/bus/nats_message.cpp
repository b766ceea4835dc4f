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

size_t LineBytes(std::string_view line, const LinePosition& at) {
  if (at.offset >= 0 && at.end > at.offset &&
      static_cast<uint64_t>(at.end - at.offset) > line.size())
    return static_cast<size_t>(at.end - at.offset);
  return line.size() + 1;
}

bool LineGroup::Takes(size_t size, std::string_view host,
                      const LinePosition& at) const {
  if (lines_ == 0) return true;
  if (full() || payload_.size() + size > max_bytes_ || host != host_)
    return false;
  if (at_.offset < 0 || at.offset < 0) return at_.offset < 0 && at.offset < 0;
  return at.dev == at_.dev && at.ino == at_.ino && at.offset == at_.end;
}

void LineGroup::Add(std::string_view line, std::string_view host,
                    const LinePosition& at) {
  // A file's line as read, when its end-of-line bytes follow it.
  const size_t bytes = LineBytes(line, at);
  const bool as_read = at.offset >= 0 && bytes > line.size() &&
                       at.end - at.offset == static_cast<int64_t>(bytes) &&
                       line.data()[bytes - 1] == '\n';
  if (lines_ == 0) {
    host_.assign(host.data(), host.size());
    at_ = at;
    if (at.offset >= 0 && !as_read) at_.offset = -1;
  }
  if (as_read) {
    payload_.append(line.data(), bytes);
  } else {
    payload_.append(line);
    payload_ += '\n';
  }
  if (at_.offset >= 0) at_.end = at.end;
  ++lines_;
}

void LineGroup::Clear() {
  payload_.clear();
  host_.clear();
  lines_ = 0;
  at_ = LinePosition{};
}

size_t RemainderStart(std::string_view payload, int64_t first,
                      int64_t covered_end) {
  if (covered_end <= first) return 0;
  const uint64_t held = static_cast<uint64_t>(covered_end - first);
  if (held >= payload.size()) return payload.size();
  size_t at = static_cast<size_t>(held);
  if (payload[at - 1] == '\n') return at;
  // Not one of this payload's line boundaries (the file changed under the
  // same identity): the line the message ends in counts as held.
  const size_t nl = payload.find('\n', at);
  return nl == std::string_view::npos ? payload.size() : nl + 1;
}

std::optional<int64_t> ParseOffset(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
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
