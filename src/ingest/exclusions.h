// Lines left out of the show: recognised lines whose path, user agent or
// client address matches an expression the operator gave (health checks,
// monitoring probes, the page's own polls behind a proxy).
//
// Exclusions never changes once made, so it is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "re2/re2.h"
#include "store/store.h"

namespace stormtap {

// The expressions of one process (base/expression.h), matched against every
// recognised line.
class Exclusions {
 public:
  // Empty patterns match nothing. Each expression is matched against the
  // field as parsed, unanchored unless it anchors itself.
  static absl::StatusOr<std::unique_ptr<Exclusions>> Make(std::string_view path,
                                                          std::string_view ua,
                                                          std::string_view ip);

  // True when any expression matches its field of c.
  bool Excludes(const ConnView& c) const;
  bool Excludes(const Conn& c) const { return Excludes(ViewOf(c)); }

 private:
  Exclusions() = default;
  std::unique_ptr<re2::RE2> path_, ua_, ip_;
};

}  // namespace stormtap
