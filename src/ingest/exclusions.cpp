/*
 * Compiles the three operator patterns once, then tests a parsed line's path, user agent and
 * client address against them, stopping at the first match.
 */
#include "ingest/exclusions.h"

#include <utility>

#include "base/expression.h"

namespace stormtap {
namespace {

// A slot left null never matches; otherwise a match anywhere inside the field counts.
bool Matches(const std::unique_ptr<re2::RE2>& re, std::string_view field) {
  return re != nullptr &&
         re2::RE2::PartialMatch(re2::StringPiece(field.data(), field.size()),
                                *re);
}

}  // namespace

absl::StatusOr<std::unique_ptr<Exclusions>> Exclusions::Make(
    std::string_view path, std::string_view ua, std::string_view ip) {
  std::unique_ptr<Exclusions> e(new Exclusions());
  for (auto [pattern, slot] :
       {std::pair{path, &e->path_}, {ua, &e->ua_}, {ip, &e->ip_}}) {
    absl::StatusOr<std::unique_ptr<re2::RE2>> re = CompileExpression(pattern);
    // The first pattern that fails to compile ends Make with its status, and no object is
    // returned.
    if (!re.ok()) return re.status();
    *slot = *std::move(re);
  }
  return e;
}

bool Exclusions::Excludes(const ConnView& c) const {
  return Matches(path_, c.path) || Matches(ua_, c.ua) || Matches(ip_, c.ip);
}

}  // namespace stormtap
