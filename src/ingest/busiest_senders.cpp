/*
 * Keeps per-host message counts in a map of at most capacity_ entries: a known host's count grows
 * in place, while a new host arriving at a full map evicts the smallest count and starts from it.
 * Top copies the map out and orders it.
 */
#include "ingest/busiest_senders.h"

#include <algorithm>

#include "absl/strings/string_view.h"

namespace stormtap {

void BusiestSenders::Add(std::string_view host, uint64_t messages) {
  if (capacity_ == 0) return;
  if (auto it = counts_.find(absl::string_view(host.data(), host.size()));
      it != counts_.end()) {
    it->second += messages;
    return;
  }
  uint64_t start = 0;
  if (counts_.size() >= capacity_) {
    // Linear scan for the least count; on ties, whichever entry the map yields first goes. For
    // example, with capacity 2 holding a:5 and b:3, adding c with 1 drops b and stores c:4.
    auto least = std::min_element(
        counts_.begin(), counts_.end(),
        [](const auto& a, const auto& b) { return a.second < b.second; });
    start = least->second;
    counts_.erase(least);
  }
  counts_.emplace(std::string(host), start + messages);
}

std::vector<SyslogSender> BusiestSenders::Top(size_t k) const {
  std::vector<SyslogSender> all;
  all.reserve(counts_.size());
  for (const auto& [host, n] : counts_) all.push_back({host, n});
  const auto busier = [](const SyslogSender& a, const SyslogSender& b) {
    return a.messages != b.messages ? a.messages > b.messages : a.host < b.host;
  };
  if (all.size() > k) {
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(k),
                      all.end(), busier);
    all.resize(k);
  } else {
    std::sort(all.begin(), all.end(), busier);
  }
  return all;
}

}  // namespace stormtap
