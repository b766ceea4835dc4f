/*
 * Evaluates the conditional request fields against a file's modification time alone. No entity tag
 * is ever produced, so If-Match and If-None-Match can match only "*". If-Match comes first, with
 * If-Unmodified-Since standing in only when it is absent. If-None-Match comes next, with
 * If-Modified-Since, for GET and HEAD only, standing in when it is absent. A date that fails to
 * parse counts as an absent field.
 */
#include "http/static/preconditions.h"

#include <string_view>
#include <utility>

#include "base/http_date.h"
#include "http/fields.h"

namespace stormtap::http {
namespace {

// kNone means the field is absent or unusable, which lets the next field in the order decide.
enum class Cond { kNone, kIsTrue, kIsFalse };

// Splits the first entity tag off s; the tag is empty when s holds none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  // The tag is returned with its quotes and any "W/". For `W/"x", "y"` the tag is `W/"x"` and the
  // rest is `, "y"`.
  s = TrimOws(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool IsGetOrHead(const Request& req) {
  auto m = req.method_string();
  return m == "GET" || m == "HEAD";
}

// Whether a list of entity tags holds "*". With no tag of ours, only "*"
// can ever match an If-Match or If-None-Match list.
bool TagListHasStar(std::string_view v) {
  // Commas and whitespace are skipped. `"a", *` gives true, while a malformed tag ends the scan
  // with false.
  for (;;) {
    v = TrimOws(v);
    if (v.empty()) return false;
    if (v[0] == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v[0] == '*') return true;
    auto [tag, rest] = ScanETag(v);
    if (tag.empty()) return false;
    v = rest;
  }
}

Cond CheckIfMatch(const Request& req) {
  std::string_view im = FieldValue(req, "If-Match");
  if (im.empty()) return Cond::kNone;
  return TagListHasStar(im) ? Cond::kIsTrue : Cond::kIsFalse;
}

Cond CheckIfUnmodifiedSince(const Request& req, std::optional<int64_t> mtime) {
  std::string_view v = FieldValue(req, "If-Unmodified-Since");
  if (v.empty() || !mtime) return Cond::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  // The condition holds when the file is no newer than the given date.
  return *mtime <= *t ? Cond::kIsTrue : Cond::kIsFalse;
}

Cond CheckIfNoneMatch(const Request& req) {
  std::string_view v = FieldValue(req, "If-None-Match");
  if (v.empty()) return Cond::kNone;
  return TagListHasStar(v) ? Cond::kIsFalse : Cond::kIsTrue;
}

Cond CheckIfModifiedSince(const Request& req, std::optional<int64_t> mtime) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string_view v = FieldValue(req, "If-Modified-Since");
  if (v.empty() || !mtime) return Cond::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  // A file no newer than the client's date is not modified, which leads to 304.
  return *mtime <= *t ? Cond::kIsFalse : Cond::kIsTrue;
}

}  // namespace

Precondition EvaluatePreconditions(const Request& req,
                                   std::optional<int64_t> mtime) {
  Cond c = CheckIfMatch(req);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(req, mtime);
  if (c == Cond::kIsFalse) return Precondition::kFailed;
  switch (CheckIfNoneMatch(req)) {
    case Cond::kIsFalse:
      // A "*" in If-None-Match means the file exists. GET and HEAD then get 304, and any other
      // method gets 412.
      return IsGetOrHead(req) ? Precondition::kNotModified
                              : Precondition::kFailed;
    case Cond::kNone:
      // If-Modified-Since is consulted only when If-None-Match is absent.
      if (CheckIfModifiedSince(req, mtime) == Cond::kIsFalse)
        return Precondition::kNotModified;
      break;
    case Cond::kIsTrue:
      break;
  }
  return Precondition::kServe;
}

bool NotModifiedSince(const Request& req, std::optional<int64_t> mtime) {
  return CheckIfModifiedSince(req, mtime) == Cond::kIsFalse;
}

bool RangeStillApplies(const Request& req, std::optional<int64_t> mtime) {
  if (!IsGetOrHead(req)) return true;
  std::string_view v = FieldValue(req, "If-Range");
  if (v.empty()) return true;
  // An entity tag in If-Range never matches, and neither does a date when the file has no mtime. A
  // date must equal the mtime exactly.
  if (!ScanETag(v).first.empty()) return false;
  if (!mtime) return false;
  auto t = ParseHttpDate(v);
  return t && *t == *mtime;
}

}  // namespace stormtap::http
