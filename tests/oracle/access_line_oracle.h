// The regular expression that defines a recognised access-log line, kept
// beside the tests, the fuzz target and the benchmark as the oracle the
// hand-written scanner (SplitAccessLine) is proven against. The server
// itself never runs it.
#pragma once

#include <re2/re2.h>

namespace stormtap {

// Groups: 1 client address, 2 timestamp, 3 request, 4 status, 5 size,
// 6 referer, 7 user agent (6 and 7 only together, absent otherwise).
inline constexpr char kAccessLinePattern[] =
    R"re(^(\S+) \S+ \S+ \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\S+)(?: "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)")?)re";

// The compiled expression, built once on first use. It runs in Latin-1
// mode: every byte is one character, so bytes that are not valid UTF-8 never
// block a match, just as the scanner takes every byte as it comes.
inline const re2::RE2& AccessLineRe() {
  static const re2::RE2 kRe = [] {
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    return re2::RE2(kAccessLinePattern, opts);
  }();
  return kRe;
}

}  // namespace stormtap
