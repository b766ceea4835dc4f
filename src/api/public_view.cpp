#include "api/public_view.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "base/json.h"

namespace stormtap {

namespace {

// Whether the quote at s[at] closes the string that starts at s[from]: the
// backslashes just before it, back to from, are an even run.
bool ClosingQuote(std::string_view s, size_t from, size_t at) {
  size_t k = at;
  while (k > from && s[k - 1] == '\\') --k;
  return (at - k) % 2 == 0;
}

// Where the string starting at s[i] (just past its opening quote) ends: the
// index of its closing quote.
size_t StringEnd(std::string_view s, size_t i) {
  const size_t from = i;
  while (i < s.size()) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (q == nullptr) return s.size();
    const auto at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    if (ClosingQuote(s, from, at)) return at;
    i = at + 1;
  }
  return s.size();
}

// Where the key starting at s[i] ends: keys are a few plain ASCII letters,
// looked at directly.
size_t KeyEnd(std::string_view s, size_t i) {
  while (i < s.size() && s[i] != '"') ++i;
  return i;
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

// Whether a member stays in a public record: one of kPublicMembers, told
// apart by length first.
constexpr bool Kept(std::string_view key) {
  switch (key.size()) {
    case 3:
      return key == "geo";
    case 4:
      return key == "time";
    case 5:
      return key == "bytes" || key == "vhost";
    case 6:
      return key == "method" || key == "status";
    default:
      return false;
  }
}
static_assert(std::all_of(std::begin(kPublicMembers), std::end(kPublicMembers),
                          Kept));

constexpr std::string_view kVhostKey = "\"vhost\":";
constexpr std::string_view kUaClassKey = "\"ua_class\":\"";

// The most WritePublicRecord writes for a stored record of record_bytes.
// What is kept of the record is never longer than the record: each run of
// kept members gains a comma where a member left out had one.
size_t PublicRecordBound(size_t record_bytes, const RecordFacts& facts) {
  size_t bound = record_bytes + kPublicExtraBytes;
  if (!facts.vhost.empty()) {
    bound +=
        1 + kVhostKey.size() + 2 + kJsonMaxEscapedPerByte * facts.vhost.size();
  }
  return bound;
}

// Writes the public form of one stored record at p, which has room for
// PublicRecordBound(record.size(), facts) bytes; returns its end.
char* WritePublicRecord(char* p, std::string_view record,
                        const RecordFacts& facts) {
  *p++ = '{';
  char* const members = p;
  bool has_vhost = false;
  // The kept members not yet copied, [run_from, run_end) of the record:
  // members that lie side by side (a comma between) go in one copy.
  size_t run_from = 0;
  size_t run_end = 0;
  const auto flush = [&] {
    if (run_end == run_from) return;
    if (p != members) *p++ = ',';
    std::memcpy(p, record.data() + run_from, run_end - run_from);
    p += run_end - run_from;
  };
  // A stored record is an object of members "key":value, keys plain ASCII.
  size_t i = 1;
  while (i < record.size() && record[i] == '"') {
    const size_t key_end = KeyEnd(record, i + 1);
    const std::string_view key = record.substr(i + 1, key_end - i - 1);
    const size_t value_end = ValueEnd(record, key_end + 2);  // past `":`
    if (Kept(key)) {
      if (run_end == run_from || run_end + 1 != i) {
        flush();
        run_from = i;
      }
      run_end = value_end;
      has_vhost = has_vhost || key == "vhost";
    }
    i = value_end;
    if (i < record.size() && record[i] == ',') ++i;
  }
  flush();
  if (!has_vhost && !facts.vhost.empty()) {
    if (p != members) *p++ = ',';
    std::memcpy(p, kVhostKey.data(), kVhostKey.size());
    p = WriteJsonString(p + kVhostKey.size(), facts.vhost);
  }
  const std::string_view ua_class = UaClassName(facts.ua_class);
  if (!ua_class.empty()) {
    if (p != members) *p++ = ',';
    std::memcpy(p, kUaClassKey.data(), kUaClassKey.size());
    p += kUaClassKey.size();
    std::memcpy(p, ua_class.data(), ua_class.size());
    p += ua_class.size();
    *p++ = '"';
  }
  *p++ = '}';
  return p;
}

// Calls f(record, facts) for each record of r, in order. The records lie
// back to back in the run's pieces, one comma between two; one that
// straddles pieces is put together first.
template <typename F>
void ForEachRecord(const ReadResult& r, F&& f) {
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
    first = false;
    while (piece < pieces.size() && at >= pieces[piece].size()) {
      ++piece;
      at = 0;
    }
    if (piece >= pieces.size()) break;
    if (pieces[piece].size() - at >= facts.size) {
      f(pieces[piece].substr(at, facts.size), facts);
      at += facts.size;
      continue;
    }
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
    f(std::string_view(whole), facts);
  }
}

// Writes the public records of r at p, joined by commas; returns the end.
char* WritePublicRecords(char* p, const ReadResult& r) {
  char* const start = p;
  ForEachRecord(r,
                [&p, start](std::string_view record, const RecordFacts& facts) {
                  if (p != start) *p++ = ',';
                  p = WritePublicRecord(p, record, facts);
                });
  return p;
}

}  // namespace

void AppendPublicRecord(std::string& out, std::string_view record,
                        const RecordFacts& facts) {
  const size_t at = out.size();
  out.resize(at + PublicRecordBound(record.size(), facts));
  char* const end = WritePublicRecord(out.data() + at, record, facts);
  out.resize(static_cast<size_t>(end - out.data()));
}

size_t PublicRecordsBound(const ReadResult& r) {
  size_t bound = r.facts.size();  // the commas
  for (const RecordFacts& facts : r.facts)
    bound += PublicRecordBound(facts.size, facts);
  return bound;
}

void AppendPublicRecords(std::string& out, const ReadResult& r) {
  const size_t at = out.size();
  out.resize(at + PublicRecordsBound(r));
  char* const end = WritePublicRecords(out.data() + at, r);
  out.resize(static_cast<size_t>(end - out.data()));
}

absl::StatusOr<PublicRecordsBlock> WritePublicRecordsBlock(
    const ReadResult& r, AnswerBuffers& buffers) {
  PublicRecordsBlock out;
  absl::StatusOr<std::shared_ptr<char[]>> block =
      buffers.Take(PublicRecordsBound(r), &out.block_bytes);
  if (!block.ok()) return block.status();
  out.block = *std::move(block);
  char* const end = WritePublicRecords(out.block.get(), r);
  out.records = std::string_view(out.block.get(),
                                 static_cast<size_t>(end - out.block.get()));
  return out;
}

}  // namespace stormtap
