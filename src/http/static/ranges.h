// Byte ranges of served files: reading a Range header against a file's size,
// the Content-Range text and the boundary of a multipart/byteranges answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stormtap::http {

// One byte range of a representation.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// What a well-formed Range header asks of a representation.
struct RangeRequest {
  // The ranges that select at least one byte, clipped to the size, in the
  // order asked; empty without a Range header.
  std::vector<ByteRange> ranges;
  // Ranges were named but none of them selects a byte.
  bool unsatisfiable = false;
};

// Reads a Range header value ("bytes=0-9,-5") against a representation of
// the given size; "" asks for nothing. Nullopt for a header that is not of
// that form.
std::optional<RangeRequest> ParseRange(std::string_view header, int64_t size);

// The most parts a multipart answer holds; a request that still asks for
// more once its ranges are merged gets the whole file.
inline constexpr size_t kMaxRangeParts = 16;

// The parts an answer sends for the ranges asked of a file of the given
// size (as ParseRange gives them): in the file's order, with ranges that
// overlap or touch merged into one. Empty when the whole file should be sent
// instead: no ranges, ranges that add up to more than the file (however they
// overlap), or more than kMaxRangeParts parts after merging.
std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> asked,
                                      int64_t size);

// "bytes 0-9/100".
std::string ContentRange(const ByteRange& r, int64_t size);

// A fresh random boundary for a multipart/byteranges answer: 60 hex digits.
std::string RandomBoundary();

}  // namespace stormtap::http
