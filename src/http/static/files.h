// The static file handler: serves a file tree (the page built into the
// binary, or a directory of the local file system) with directory listings,
// byte ranges and conditional requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace stormtap::http {

// The tree built into the program: one file, "/index.html", without a
// modification time; "/" delivers it.
Handler EmbeddedFiles();

// A directory of the local file system, read at every request; a missing
// directory only gives 404 answers. Nothing outside it is reachable by path.
Handler DirFiles(std::string dir);

// One byte range of a representation.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

struct RangeSpec {
  RangeError error = RangeError::kNone;
  std::vector<ByteRange> ranges;  // empty without a Range header
};

// Reads a Range header value against a representation of the given size.
RangeSpec ParseRange(std::string_view header, int64_t size);

// HTTP dates: IMF-fixdate, RFC 850 and asctime forms in; IMF-fixdate out.
std::optional<int64_t> ParseHttpDate(std::string_view s);
std::string FormatHttpDate(int64_t unix_seconds);

}  // namespace stormtap::http
