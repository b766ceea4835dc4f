/*
 * Reads a Range header into byte ranges clipped to a file's size and turns them into the parts an
 * answer sends. ParseRange checks the form and clips each range; CoalesceRanges, fed its ranges,
 * merges them or says the whole file should be sent instead; ContentRange and RandomBoundary then
 * label each part.
 */
#include "http/static/ranges.h"

#include <algorithm>
#include <random>

#include "base/numbers.h"
#include "http/fields.h"

namespace stormtap::http {

std::optional<RangeRequest> ParseRange(std::string_view s, int64_t size) {
  RangeRequest out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());

  auto parse_num = [](std::string_view d) -> std::optional<int64_t> {
    auto v = ParseDecimal(d, INT64_MAX);
    if (!v) return std::nullopt;
    return static_cast<int64_t>(*v);
  };

  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimOws(s.substr(0, comma));
    // Empty list elements, as in "0-1,,5-9", are skipped.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = TrimOws(ra.substr(0, dash));
      std::string_view last = TrimOws(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = parse_num(last);
        if (!n) return std::nullopt;
        // With size 100, "-5" gives start 95 and length 5; "-0" gives length 0 and so selects
        // nothing.
        int64_t len = std::min(*n, size);
        r.start = size - len;
        r.length = len;
      } else {
        auto start = parse_num(first);
        if (!start) return std::nullopt;
        r.start = *start;
        if (r.start >= size) {
          // Begins after the end: overlaps nothing, whatever its end says.
        } else if (last.empty()) {
          r.length = size - r.start;
        } else {
          auto end = parse_num(last);
          if (!end || *start > *end) return std::nullopt;
          // The end is inclusive and clipped to the last byte: with size 100, "90-200" gives
          // length min(200, 99) - 90 + 1 = 10.
          r.length = std::min(*end, size - 1) - r.start + 1;
        }
      }
      // A range starting past the end, or a suffix of nothing, selects no byte.
      if (r.start >= size || r.length <= 0) {
        no_overlap = true;
      } else {
        out.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // On 100 bytes, "bytes=200-" is unsatisfiable, but "bytes=200-,0-0" is not.
  out.unsatisfiable = no_overlap && out.ranges.empty();
  return out;
}

std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> asked,
                                      int64_t size) {
  int64_t sum = 0;
  for (const ByteRange& r : asked) {
    sum += r.length;  // each length is at most size, so this cannot overflow
    // Checked before merging: "0-99,0-99" on 100 bytes sums to 200, so the whole file is sent.
    if (sum > size) return {};
  }
  std::sort(
      asked.begin(), asked.end(),
      [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> out;
  for (const ByteRange& r : asked) {
    // Touching ranges merge too: 0-49 and 50-59 become start 0, length 60.
    if (!out.empty() && r.start <= out.back().start + out.back().length) {
      ByteRange& last = out.back();
      last.length =
          std::max(last.start + last.length, r.start + r.length) - last.start;
      continue;
    }
    // Counted only when a new part would start, so the limit applies to the parts left after
    // merging.
    if (out.size() == kMaxRangeParts) return {};
    out.push_back(r);
  }
  return out;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  // The end shown is inclusive: start 95, length 5, size 100 gives "bytes 95-99/100".
  return "bytes " + std::to_string(r.start) + "-" +
         std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

std::string RandomBoundary() {
  // Seeded once per thread, so no generator state is shared between threads.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  b.reserve(60);
  for (int i = 0; i < 30; ++i) {
    auto v = static_cast<unsigned>(rng() & 0xff);
    b.push_back(kHex[v >> 4]);
    b.push_back(kHex[v & 15]);
  }
  return b;
}

}  // namespace stormtap::http
