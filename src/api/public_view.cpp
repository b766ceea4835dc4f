#include "api/public_view.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "base/json.h"

namespace stormtap {

namespace {

// Where the string starting at s[i] (just past its opening quote) ends: the
// index of its closing quote, the first one after an even run of
// backslashes.
size_t StringEnd(std::string_view s, size_t i) {
  const size_t from = i;
  while (i < s.size()) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (q == nullptr) return s.size();
    const auto at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t k = at;
    while (k > from && s[k - 1] == '\\') --k;
    if ((at - k) % 2 == 0) return at;
    i = at + 1;
  }
  return s.size();
}

// Where the value starting at s[i] ends (one past it): a string, an object
// or array (strings inside skipped), or a number or literal.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') return StringEnd(s, i + 1) + 1;
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i + 1) + 1;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
  return i;
}

bool Kept(std::string_view key) {
  return std::find(std::begin(kPublicMembers), std::end(kPublicMembers), key) !=
         std::end(kPublicMembers);
}

}  // namespace

void AppendPublicRecord(std::string& out, std::string_view record,
                        const RecordFacts& facts) {
  out += '{';
  bool first = true;
  bool has_vhost = false;
  // A stored record is an object of members "key":value, keys plain ASCII.
  size_t i = 1;
  while (i < record.size() && record[i] == '"') {
    const size_t key_end = StringEnd(record, i + 1);
    const std::string_view key = record.substr(i + 1, key_end - i - 1);
    const size_t value_from = key_end + 2;  // past `":`
    const size_t value_end = ValueEnd(record, value_from);
    if (Kept(key)) {
      if (!first) out += ',';
      first = false;
      out.append(record.substr(i, value_end - i));
      has_vhost = has_vhost || key == "vhost";
    }
    i = value_end;
    if (i < record.size() && record[i] == ',') ++i;
  }
  if (!has_vhost && !facts.vhost.empty()) {
    out += first ? "\"vhost\":" : ",\"vhost\":";
    first = false;
    AppendString(out, facts.vhost);
  }
  const std::string_view ua_class = UaClassName(facts.ua_class);
  if (!ua_class.empty()) {
    out += first ? "\"ua_class\":\"" : ",\"ua_class\":\"";
    out += ua_class;
    out += '"';
  }
  out += '}';
}

void AppendPublicRecords(std::string& out, const ReadResult& r) {
  // The records lie back to back in the run's pieces, one comma between
  // two; one that straddles pieces is put together in `whole`.
  std::vector<std::string_view> pieces;
  r.records.ForEachPiece(
      [&pieces](std::string_view piece) { pieces.push_back(piece); });
  std::string whole;
  size_t piece = 0;
  size_t at = 0;  // in pieces[piece]
  bool first = true;
  for (const RecordFacts& facts : r.facts) {
    if (!first) {
      // Step over the comma between two records.
      while (piece < pieces.size() && at >= pieces[piece].size()) {
        ++piece;
        at = 0;
      }
      ++at;
    }
    while (piece < pieces.size() && at >= pieces[piece].size()) {
      ++piece;
      at = 0;
    }
    if (piece >= pieces.size()) break;
    std::string_view record;
    if (pieces[piece].size() - at >= facts.size) {
      record = pieces[piece].substr(at, facts.size);
      at += facts.size;
    } else {
      whole.clear();
      size_t left = facts.size;
      while (left > 0 && piece < pieces.size()) {
        const size_t n = std::min(left, pieces[piece].size() - at);
        whole.append(pieces[piece].substr(at, n));
        left -= n;
        at += n;
        if (at == pieces[piece].size() && left > 0) {
          ++piece;
          at = 0;
        }
      }
      record = whole;
    }
    if (!first) out += ',';
    first = false;
    AppendPublicRecord(out, record, facts);
  }
}

}  // namespace stormtap
