/*
 * Pins down query decoding: QueryUnescape on one escaped component, Query::Parse with Get on a
 * whole form-style query, and the raw_query that ParseTarget splits off a request target.
 */
#include "http/query.h"

#include <gtest/gtest.h>

namespace stormtap::http {
namespace {

TEST(QueryUnescape, Forms) {
  EXPECT_EQ(QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(QueryUnescape("%C3%a9"), "\xc3\xa9");
  EXPECT_EQ(QueryUnescape("%2B%26%3D"), "+&=");
  EXPECT_EQ(QueryUnescape(""), "");
  EXPECT_EQ(QueryUnescape("%00"), std::string(1, '\0'));
  // A '%' needs exactly two hex digits after it, of either case. A truncated or non-hex escape
  // makes the whole result nullopt. "%%41" fails because the first '%' takes "%4" as its pair.
  for (const char* bad : {"%", "%4", "a%4", "%zz", "%4g", "%%41"}) {
    EXPECT_EQ(QueryUnescape(bad), std::nullopt) << bad;
  }
}

// A bad pair is dropped without failing the rest of the query. Empty pieces between '&' are
// skipped, and an empty key is a key like any other.
TEST(QueryParse, FormRules) {
  struct Case {
    const char* raw;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"since=5&client=a", "since", "5"},
      {"since=5&client=a", "client", "a"},
      {"client=x&client=y", "client", "x"},  // first value counts
      {"client", "client", ""},              // no "=": empty value
      {"client=", "client", ""},
      {"client=a=b", "client", "a=b"},  // split at the first "="
      {"client=a+b%21", "client", "a b!"},
      {"cli%65nt=z", "client", "z"},                   // keys are decoded too
      {"Client=a", "client", std::nullopt},            // case-sensitive
      {"client=a;b&since=1", "client", std::nullopt},  // ";" drops the pair
      {"client=a;b&since=1", "since", "1"},
      {"client=%zz&client=ok", "client",
       "ok"},  // malformed escape drops the pair
      {"cl%ient=x&client=ok", "client", "ok"},
      {"&&client=q&", "client", "q"},
      {"=v&client=w", "", "v"},
      {"", "client", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = Query::Parse(c.raw);
    auto got = q.Get(c.key);
    // A nullopt want means Get must report the key absent; otherwise the value must be present and
    // equal.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.raw << " / " << c.key;
      EXPECT_EQ(*got, *c.want) << c.raw;
    } else {
      EXPECT_FALSE(got.has_value()) << c.raw << " / " << c.key;
    }
  }
}

TEST(QueryParse, RawQueryOfTarget) {
  auto raw_query = [](std::string_view target) {
    // value() throws if ParseTarget fails, so every target in this test must parse.
    return ParseTarget(target).value().raw_query;
  };
  // raw_query is everything after the first '?', later '?' and '#' included. A target with no
  // query, or with nothing after the '?', gives an empty string.
  EXPECT_EQ(raw_query("/api/connections?since=1&x=?"), "since=1&x=?");
  EXPECT_EQ(raw_query("/api/connections"), "");
  EXPECT_EQ(raw_query("/api/connections?"), "");
  EXPECT_EQ(raw_query("/p?a#b"), "a#b");
}

}  // namespace
}  // namespace stormtap::http
