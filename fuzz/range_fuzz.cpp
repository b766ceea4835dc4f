// Fuzzes the Range header reader (and the HTTP date reader on the same
// bytes): every range it returns lies inside the representation, and an
// HTTP date it reads writes back to a date that reads as the same instant.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/http_date.h"
#include "check.h"
#include "http/static/ranges.h"

using namespace stormtap;
using namespace stormtap::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the representation's size: small ones (0..63),
  // where the interesting edges are, or any non-negative 64-bit value from
  // the next eight bytes.
  if (size < 1) return 0;
  int64_t rep_size = data[0] & 63;
  size_t skip = 1;
  if (data[0] & 64) {
    if (size < 9) return 0;
    uint64_t v;
    std::memcpy(&v, data + 1, 8);
    rep_size = static_cast<int64_t>(v >> 1);
    skip = 9;
  }
  const std::string owned(reinterpret_cast<const char*>(data) + skip,
                          size - skip);
  const std::string_view header = owned;

  const std::optional<RangeRequest> read = ParseRange(header, rep_size);
  if (header.empty()) {
    FUZZ_CHECK(read && !read->unsatisfiable && read->ranges.empty(),
               "no header, yet a result");
  }
  if (!header.starts_with("bytes=")) {
    FUZZ_CHECK(header.empty() || !read, "accepted without \"bytes=\"");
  }
  if (read) {
    if (read->unsatisfiable) {
      FUZZ_CHECK(read->ranges.empty(), "unsatisfiable, yet with ranges");
    }
    for (const ByteRange& r : read->ranges) {
      FUZZ_CHECK(r.start >= 0 && r.length > 0 && r.start < rep_size &&
                     r.length <= rep_size - r.start,
                 "range start %lld length %lld outside size %lld",
                 static_cast<long long>(r.start),
                 static_cast<long long>(r.length),
                 static_cast<long long>(rep_size));
    }
    FUZZ_CHECK(read->ranges.size() <= header.size(), "more ranges than bytes");
  }

  if (auto t = ParseHttpDate(header)) {
    const std::string text = FormatHttpDate(*t);
    const auto back = ParseHttpDate(text);
    FUZZ_CHECK(back && *back == *t, "%s reads back differently", text.c_str());
  }
  return 0;
}
