// Which records a read hands out: the filters a reader gives with each read
// (status, method, sender, virtual host, country, path, client address,
// automated or not), all of them at once. They are checked against the
// attributes the store keeps beside each record; only a path filter looks
// at the record itself, for its path, and only once the rest agree.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "re2/re2.h"
#include "store/attributes.h"

namespace stormtap {

struct StatusRange {
  uint32_t low = 0;  // both included
  uint32_t high = 0;
};

// An address and how many of its leading bits must agree (IPv4 blocks
// counted in the mapped form: a /24 is 96 + 24 bits).
struct AddressBlock {
  std::array<uint8_t, 16> bytes{};
  int bits = 128;
};

// A reader's filter. Every list left empty lets every record through; a
// record passes when it agrees with every list that is not (one value of
// each list is enough).
struct RecordFilter {
  std::vector<StatusRange> statuses;
  std::vector<std::string> methods;
  std::vector<std::string> hosts;   // the syslog sender
  std::vector<std::string> vhosts;  // the virtual host
  std::vector<uint16_t> countries;  // CountryNumber
  std::vector<AddressBlock> addresses;
  // true: crawlers and scripts only (UaClass kBot, kScript); false: the rest.
  std::optional<bool> bot;
  // The path starts with path_prefix, or, when path_expression is set, the
  // expression matches somewhere in it. A record without a path has "".
  std::optional<std::string> path_prefix;
  std::shared_ptr<const re2::RE2> path_expression;

  bool empty() const {
    return statuses.empty() && methods.empty() && hosts.empty() &&
           vhosts.empty() && countries.empty() && addresses.empty() && !bot &&
           !path_prefix && !path_expression;
  }
};

// A filter with its names turned into the ids of the store's tables, made
// and used under the store's lock for one read.
class BoundFilter {
 public:
  BoundFilter(const RecordFilter& filter, const NameIds& methods,
              const NameIds& hosts, const NameIds& vhosts);

  bool MatchesAttributes(const RecordAttributes& a) const;
  bool needs_path() const {
    return filter_.path_prefix.has_value() || filter_.path_expression;
  }
  bool MatchesPath(std::string_view path) const;

 private:
  const RecordFilter& filter_;
  uint64_t method_mask_ = 0;  // method ids, when filter_.methods is set
  std::vector<uint32_t> hosts_;
  std::vector<uint32_t> vhosts_;
};

// The request path a stored record carries (its "path" member unescaped;
// empty when it has none), written into scratch when it needs unescaping.
std::string_view RecordPath(std::string_view record, std::string& scratch);

}  // namespace stormtap
