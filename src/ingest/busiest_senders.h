// The ranking of the hosts that send a syslog listener the most messages,
// kept in bounded memory whatever the number of hosts. Not safe for
// concurrent use: its owner locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace stormtap {

// One host and the messages it sent.
struct SyslogSender {
  std::string host;
  uint64_t messages = 0;

  bool operator==(const SyslogSender&) const = default;
};

// The busiest senders in bounded memory. Exact while at most `capacity`
// hosts have sent; beyond that a new host takes the place of the least busy
// one and starts from its count, so a count may be too high (by at most that
// inherited count), but a host that sent more than total/capacity messages
// is never pushed out.
class BusiestSenders {
 public:
  explicit BusiestSenders(size_t capacity) : capacity_(capacity) {}

  void Add(std::string_view host, uint64_t messages);
  // The k busiest, most messages first, then by host.
  std::vector<SyslogSender> Top(size_t k) const;

 private:
  size_t capacity_;
  absl::flat_hash_map<std::string, uint64_t> counts_;
};

}  // namespace stormtap
