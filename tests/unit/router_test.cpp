// The router and URL helpers: path cleaning, target parsing, escaping, and
// what the router answers for canonical and non-canonical paths.
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/reply.h"
#include "http/url.h"

namespace stormtap::http {
namespace {

// Builds the request the router sees; the default version 11 matches the version every fixture
// response is given, and only the HEAD "*" case below passes 10.
Request MakeRequest(std::string_view method, std::string_view target,
                    unsigned version = 11) {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(version);
  return req;
}

std::string Hdr(const Response& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? std::string("<none>") : std::string(it->value());
}

// CleanPath always yields a rooted path, collapses repeated slashes, resolves "." and "..", and
// keeps a trailing slash; ".." at the root stays at the root, so "/../../etc/passwd" becomes
// "/etc/passwd". Only segments that are exactly "." or ".." count, so "..." and "..a" are kept.
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc/", "/abc/"},
      {"//", "/"},
      {"/api//stats", "/api/stats"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},
      {"/./", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a//b//", "/a/b/"},
      {"/..a/b..", "/..a/b.."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "in=" << in;
}

// Unlike CleanPath, PathClean keeps relative paths relative: empty input gives ".", "a/../.."
// keeps one leading "..", and the trailing slash of "../a/./b/" is dropped.
TEST(PathClean, RelativeAndDots) {
  EXPECT_EQ(PathClean(""), ".");
  EXPECT_EQ(PathClean("a/../.."), "..");
  EXPECT_EQ(PathClean("../a/./b/"), "../a/b");
  EXPECT_EQ(PathClean("/a/b/../../.."), "/");
}

// Only the path is percent-decoded, so "%2e%2e" becomes a literal ".." that is left unresolved for
// the router to redirect. raw_path keeps the escapes, "+" is not turned into a space, and an
// absolute-form target keeps only its path and query.
TEST(ParseTarget, SplitsAndDecodes) {
  auto t = ParseTarget("/a%20b/%2e%2e/c?x=1&y=%zz");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a b/../c");
  EXPECT_EQ(t->raw_path, "/a%20b/%2e%2e/c");
  EXPECT_EQ(t->raw_query, "x=1&y=%zz");  // the query is not decoded here
  EXPECT_TRUE(t->has_query);

  // has_query tells a bare "?" apart from no query at all; raw_query alone is empty in both cases.
  t = ParseTarget("/p?");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->has_query);
  EXPECT_EQ(t->raw_query, "");

  t = ParseTarget("/a+b%2Fc");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a+b/c");
  EXPECT_FALSE(t->has_query);

  t = ParseTarget("http://example.com:8080/x/y?q");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/x/y");
  EXPECT_EQ(t->raw_query, "q");

  t = ParseTarget("/a%00b");
  ASSERT_TRUE(t);
  // The length 4 is needed, because a plain C string literal would end at the decoded NUL byte.
  EXPECT_EQ(t->path, std::string("/a\0b", 4));
}

// Rejected targets are empty, truncated or non-hex escapes, targets that neither start with "/"
// nor are absolute URLs (including the authority form "host:80"), and the control bytes 0x01 and
// 0x7f.
TEST(ParseTarget, Rejects) {
  for (const char* bad : {"", "/a%", "/a%2", "/a%g0", "/%%", "relative",
                          "/a\x01", "/a\x7f", "host:80"}) {
    EXPECT_FALSE(ParseTarget(bad)) << "target=" << bad;
  }
}

// Uppercase hex is used. '?', '#' and '%' are always escaped so the result parses back to the same
// path. ':', '@' and "$&+,;=" stay as they are, while quotes, angle brackets, "!()*" and each byte
// of a UTF-8 character are escaped. A lone "*" is kept.
TEST(EscapePath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a b", "/a%20b"},
      {"/q?x#y", "/q%3Fx%23y"},
      {"/100%", "/100%25"},
      {"/ok-_.~$&+,/:;=@", "/ok-_.~$&+,/:;=@"},
      {"/'\"<>!()*", "/%27%22%3C%3E%21%28%29%2A"},
      {"/\xc3\xb1", "/%C3%B1"},
      {"*", "*"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(EscapePath(in), want) << "in=" << in;
}

TEST(HtmlEscape, FiveCharacters) {
  EXPECT_EQ(HtmlEscape("a&<>\"'b"), "a&amp;&lt;&gt;&#34;&#39;b");
}

// The body gains a newline: "método no permitido" has 19 characters but 20 bytes, because "é"
// takes two bytes, so the body is 21 bytes. Content-Length is removed, Content-Type is replaced
// rather than added twice, and an unrelated header survives.
TEST(WriteError, KeepsOtherHeadersAndReplacesTheRest) {
  Response res;
  res.set("Access-Control-Allow-Origin", "*");
  res.set(bhttp::field::content_type, "application/json");
  res.set(bhttp::field::content_length, "999");
  res.set("X-Content-Type-Options", "other");
  WriteError(res, "método no permitido", 405);
  EXPECT_EQ(res.result_int(), 405u);
  EXPECT_EQ(res.body(), "método no permitido\n");
  EXPECT_EQ(res.body().size(), 21u);
  EXPECT_EQ(Hdr(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Hdr(res, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Hdr(res, "Content-Length"), "<none>");
  EXPECT_EQ(Hdr(res, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.count(bhttp::field::content_type), 1u);
}

// statsCalls_ lets the tests prove that redirects and errors never reach the stats handler.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/api/stats", [this](const Request&, Response& res) {
      ++statsCalls_;
      res.body() = "stats";
    });
    router_.Handle("/healthz",
                   [](const Request&, Response& res) { res.body() = "ok"; });
  }
  Response serve(std::string_view method, std::string_view target,
                 unsigned version = 11) {
    Response res;
    res.version(11);
    auto req = MakeRequest(method, target, version);
    router_.Serve(req, res);
    return res;
  }
  Router router_;
  int statsCalls_ = 0;
};

// Matching ignores the query and is exact and case-sensitive, so only the first request reaches
// the handler.
TEST_F(RouterTest, ExactMatchOnly) {
  EXPECT_EQ(serve("GET", "/api/stats?x=1").body(), "stats");
  EXPECT_EQ(serve("GET", "/healthz").body(), "ok");
  for (const char* other :
       {"/api/stats/", "/healthz/x", "/API/stats", "/", "/nope"}) {
    Response res = serve("GET", other);
    EXPECT_EQ(res.result_int(), 404u) << other;
    EXPECT_EQ(res.body(), "404 page not found\n") << other;
  }
  EXPECT_EQ(statsCalls_, 1);
}

// "/" acts as a fallback that receives the raw target, while exact routes still take precedence
// over it.
TEST_F(RouterTest, FallbackTakesEverythingElse) {
  std::string seen;
  router_.Handle("/", [&](const Request& req, Response& res) {
    seen = std::string(req.target());
    res.body() = "files";
  });
  EXPECT_EQ(serve("GET", "/api/stats/").body(), "files");
  EXPECT_EQ(seen, "/api/stats/");
  EXPECT_EQ(serve("GET", "/").body(), "files");
  EXPECT_EQ(serve("GET", "/api/stats").body(), "stats");
}

// Each target is decoded, cleaned and re-escaped before any route is looked up. For example,
// "/..%2f..%2fetc/passwd" decodes to "/../../etc/passwd" and cleans to "/etc/passwd". A decoded
// "?" is escaped again as "%3F", so it never turns into a query.
TEST_F(RouterTest, RedirectsToCanonicalPath) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/api//stats?x=1", "/api/stats?x=1"},
      {"/a/../healthz", "/healthz"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"},
      {"/..%2f..%2fetc/passwd", "/etc/passwd"},
      {"/a/./b%20c/", "/a/b%20c/"},
      {"/x/..?", "/"},  // an empty query is not carried over
      {"/x/../q%3Fy", "/q%3Fy"},
      {"/x/../<a>\"", "/%3Ca%3E%22"},
      {"http://h/a//b", "/a/b"},
  };
  for (const Case& c : cases) {
    Response res = serve("GET", c.target);
    EXPECT_EQ(res.result_int(), 301u) << c.target;
    EXPECT_EQ(Hdr(res, "Location"), c.location) << c.target;
    EXPECT_EQ(Hdr(res, "Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_EQ(res.body(), std::string("<a href=\"") + HtmlEscape(c.location) +
                              "\">Moved Permanently</a>.\n\n");
  }
  EXPECT_EQ(statsCalls_, 0);
}

// The Location header carries the query raw; only the href in the body is HTML-escaped.
TEST_F(RouterTest, RedirectBodyIsHtmlEscaped) {
  Response res = serve("GET", "/api//stats?a=1&b='x'");
  EXPECT_EQ(Hdr(res, "Location"), "/api/stats?a=1&b='x'");
  EXPECT_EQ(res.body(),
            "<a href=\"/api/stats?a=1&amp;b=&#39;x&#39;\">Moved "
            "Permanently</a>.\n\n");
}

TEST_F(RouterTest, HeadRedirectHasSameHeaders) {
  Response get = serve("GET", "/api//stats");
  Response head = serve("HEAD", "/api//stats");
  EXPECT_EQ(head.result_int(), 301u);
  EXPECT_EQ(Hdr(head, "Location"), "/api/stats");
  EXPECT_EQ(Hdr(head, "Content-Type"), "text/html; charset=utf-8");
  // The server drops the body of a HEAD reply; its length matches GET's.
  EXPECT_EQ(head.body().size(), get.body().size());
}

// Whatever the method or version, "*" and undecodable targets get a 400 with no body and a close.
TEST_F(RouterTest, AsteriskAndBadTargets) {
  Response res = serve("GET", "*");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_TRUE(res.body().empty());
  EXPECT_EQ(Hdr(res, "Connection"), "close");
  EXPECT_FALSE(res.keep_alive());

  res = serve("HEAD", "*", 10);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_TRUE(res.body().empty());

  res = serve("GET", "/a%zz");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(statsCalls_, 0);
}

}  // namespace
}  // namespace stormtap::http
