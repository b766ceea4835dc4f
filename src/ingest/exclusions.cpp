#include "ingest/exclusions.h"

#include <utility>

namespace stormtap {
namespace {

absl::StatusOr<std::unique_ptr<re2::RE2>> Compile(std::string_view pattern) {
  if (pattern.empty()) return std::unique_ptr<re2::RE2>();
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return absl::InvalidArgumentError(re->error());
  return re;
}

bool Matches(const std::unique_ptr<re2::RE2>& re, std::string_view field) {
  return re != nullptr &&
         re2::RE2::PartialMatch(re2::StringPiece(field.data(), field.size()),
                                *re);
}

}  // namespace

absl::Status CheckExpression(std::string_view pattern) {
  return Compile(pattern).status();
}

absl::StatusOr<std::unique_ptr<Exclusions>> Exclusions::Make(
    std::string_view path, std::string_view ua, std::string_view ip) {
  std::unique_ptr<Exclusions> e(new Exclusions());
  for (auto [pattern, slot] :
       {std::pair{path, &e->path_}, {ua, &e->ua_}, {ip, &e->ip_}}) {
    absl::StatusOr<std::unique_ptr<re2::RE2>> re = Compile(pattern);
    if (!re.ok()) return re.status();
    *slot = *std::move(re);
  }
  return e;
}

bool Exclusions::Excludes(const ConnView& c) const {
  return Matches(path_, c.path) || Matches(ua_, c.ua) || Matches(ip_, c.ip);
}

}  // namespace stormtap
