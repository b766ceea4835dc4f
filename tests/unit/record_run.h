// Test helpers that take a run of stored records (JSON objects joined by
// commas) apart again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace stormtap {

// The objects of a run, split at the commas between them (commas inside
// strings and nested objects are skipped). Empty for an empty run.
inline std::vector<std::string> SplitRecords(std::string_view run) {
  std::vector<std::string> out;
  size_t start = 0;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < run.size(); ++i) {
    const char ch = run[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{') {
      ++depth;
    } else if (ch == '}') {
      --depth;
    } else if (ch == ',' && depth == 0) {
      out.emplace_back(run.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!run.empty()) out.emplace_back(run.substr(start));
  return out;
}

inline std::vector<std::string> SplitRecords(const RecordRun& run) {
  return SplitRecords(run.ToString());
}

// The integer after "key": in one record, or -1 when the key is missing.
inline int64_t NumberOf(std::string_view record, std::string_view key) {
  std::string needle(1, '"');
  needle.append(key);
  needle += "\":";
  const size_t at = record.find(needle);
  if (at == std::string_view::npos) return -1;
  int64_t v = 0;
  bool negative = false;
  size_t i = at + needle.size();
  if (i < record.size() && record[i] == '-') {
    negative = true;
    ++i;
  }
  for (; i < record.size() && record[i] >= '0' && record[i] <= '9'; ++i)
    v = v * 10 + (record[i] - '0');
  return negative ? -v : v;
}

// The tests number their records in "bytes".
inline int64_t BytesOf(std::string_view record) {
  return NumberOf(record, "bytes");
}

}  // namespace stormtap
