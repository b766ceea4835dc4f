// Regular expressions the operator gives (-exclude-path, -exclude-ua,
// -exclude-ip): RE2 syntax, compiled without RE2's own logging, a failure
// carrying RE2's reason. Checked while the command line is read, compiled
// again when the exclusions are built.
#pragma once

#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "re2/re2.h"

namespace stormtap {

// The compiled expression; null for an empty pattern (it matches nothing).
absl::StatusOr<std::unique_ptr<re2::RE2>> CompileExpression(
    std::string_view pattern);

// Checks that `pattern` compiles as an RE2 expression; the error carries
// RE2's reason, the part of the pattern it names cut to kShownValueBytes.
absl::Status CheckExpression(std::string_view pattern);

}  // namespace stormtap
