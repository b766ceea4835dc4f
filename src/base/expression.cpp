#include "base/expression.h"

namespace stormtap {

absl::StatusOr<std::unique_ptr<re2::RE2>> CompileExpression(
    std::string_view pattern) {
  if (pattern.empty()) return std::unique_ptr<re2::RE2>();
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return absl::InvalidArgumentError(re->error());
  return re;
}

absl::Status CheckExpression(std::string_view pattern) {
  return CompileExpression(pattern).status();
}

}  // namespace stormtap
