#include "base/expression.h"

#include <string>

#include "base/quote.h"

namespace stormtap {

absl::StatusOr<std::unique_ptr<re2::RE2>> CompileExpression(
    std::string_view pattern) {
  if (pattern.empty()) return std::unique_ptr<re2::RE2>();
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    // RE2's reason ends with the part of the pattern it refused, which may
    // be all of it: shown cut like any value the user gave.
    std::string reason = re->error();
    const std::string& arg = re->error_arg();
    if (!arg.empty() && reason.size() >= arg.size() &&
        reason.compare(reason.size() - arg.size(), arg.size(), arg) == 0) {
      reason.resize(reason.size() - arg.size());
      reason += CutText(arg, kShownValueBytes);
    }
    return absl::InvalidArgumentError(reason);
  }
  return re;
}

absl::Status CheckExpression(std::string_view pattern) {
  return CompileExpression(pattern).status();
}

}  // namespace stormtap
