// The handler tree driven with constructed requests, no sockets.
#include "api/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "unit/test_lines.h"

namespace stormtap {
namespace {

using http::Request;
using http::Response;
using Field = http::bhttp::field;

// Builds a bare HTTP/1.1 request with the given method and target; no headers or body are set.
Request MakeRequest(std::string_view method, std::string_view target) {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  return req;
}

// The store holds 100 records, which the stats test reads back as "capacity"; Routes is built in
// the constructor body, after cfg has taken the moved config.
struct Fixture {
  std::unique_ptr<Store> store =
      NewStore(100, std::chrono::seconds(30), 10).value();
  Config cfg;
  http::Handler handler;

  explicit Fixture(Config c = {}) : cfg(std::move(c)) {
    handler = Routes(*store, cfg);
  }

  // Sends one request through the whole handler tree and returns the response as the handler left
  // it, apart from joining a shared body.
  Response call(std::string_view method, std::string_view target) {
    Request req = MakeRequest(method, target);
    Response res;
    handler(req, res);
    // The records of a connections answer are sent from the store as they
    // lie there; joined here so that the answer reads as one text.
    if (res.body().shared()) res.body() = res.body().Joined();
    return res;
  }
  Response get(std::string_view target) { return call("GET", target); }

  void add(int n) {
    for (int i = 0; i < n; ++i) {
      Conn c;
      c.ip = "10.0.0." + std::to_string(i + 1);
      c.status = 200;
      store->Add(c);
    }
  }
};

std::string Header(const Response& res, Field f) { return std::string(res[f]); }

// The JSON answer without its server_time, which follows the clock.
std::string WithoutTime(const std::string& body) {
  // Cuts from server_time to the end, so the closing brace and final line feed go too, which is
  // why the expected texts end without them.
  const auto at = body.find(",\"server_time\":");
  return at == std::string::npos ? body : body.substr(0, at);
}

// With the default config CORS headers come on a success, a 405, a 404, the 301 for a doubled
// slash, the 204 for OPTIONS on an unknown path and the 400 for a bad since.
TEST(ApiWrapper, CorsOnEveryKindOfReply) {
  Fixture f;
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  } cases[] = {
      {"GET", "/healthz", 200},
      {"POST", "/api/stats", 405},
      {"GET", "/no/such/file", 404},
      {"GET", "/api//stats?x=1", 301},
      {"OPTIONS", "/no/such/path", 204},
      {"GET", "/api/connections?since=x", 400},
  };
  for (const auto& c : cases) {
    Response res = f.call(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(Header(res, Field::access_control_allow_origin), "*") << c.target;
    EXPECT_EQ(Header(res, Field::access_control_allow_methods), "GET, OPTIONS")
        << c.target;
    EXPECT_EQ(Header(res, Field::access_control_allow_headers), "Content-Type")
        << c.target;
  }
}

TEST(ApiWrapper, CorsReplacesEarlierValuesAndCanBeSwitchedOff) {
  int calls = 0;
  auto inner = [&calls](const Request&, Response& res) {
    ++calls;
    res.result(200);
  };
  Request req = MakeRequest("GET", "/");
  Response res;
  res.set(Field::access_control_allow_origin, "https://old.example");
  // An origin already on the response is replaced, not added beside it, so exactly one value
  // remains.
  WithHeaders(inner, "https://a.example")(req, res);
  EXPECT_EQ(Header(res, Field::access_control_allow_origin),
            "https://a.example");
  EXPECT_EQ(res.count(Field::access_control_allow_origin), 1u);

  Config c;
  // An empty cors setting leaves all three CORS headers off for every method, while OPTIONS still
  // gets its 204.
  c.cors = "";
  Fixture f(c);
  for (const char* m : {"GET", "OPTIONS", "POST"}) {
    Response r = f.call(m, "/healthz");
    EXPECT_EQ(r.count(Field::access_control_allow_origin), 0u) << m;
    EXPECT_EQ(r.count(Field::access_control_allow_methods), 0u) << m;
    EXPECT_EQ(r.count(Field::access_control_allow_headers), 0u) << m;
  }
  EXPECT_EQ(f.call("OPTIONS", "/x").result_int(), 204u);
}

// A page of another origin may send a token only where tokens are asked.
TEST(ApiWrapper, AuthorizationAllowedWithTokens) {
  // Without a token file the allowed headers stay at Content-Type alone.
  Config plain;
  Fixture without(plain);
  EXPECT_EQ(Header(without.call("OPTIONS", "/api/connections"),
                   Field::access_control_allow_headers),
            "Content-Type");
  // Setting auth_file adds Authorization to the allowed headers, on the preflight as on the GET
  // itself.
  Config tokens;
  tokens.auth_file = "tokens";
  Fixture with(tokens);
  for (const char* m : {"OPTIONS", "GET"}) {
    EXPECT_EQ(Header(with.call(m, "/api/connections"),
                     Field::access_control_allow_headers),
              "Content-Type, Authorization")
        << m;
  }
}

// Only GET and HEAD, spelled exactly, reach the inner handler; OPTIONS is answered 204 with an
// empty body, and every other method, lower- or mixed-case spellings of the allowed ones included,
// gets 405.
TEST(ApiWrapper, MethodFilter) {
  int calls = 0;
  auto h = WithHeaders(
      [&calls](const Request&, Response& res) {
        ++calls;
        res.result(200);
      },
      "*");
  struct Case {
    const char* method;
    unsigned status;
    bool reaches_handler;
  } cases[] = {
      {"GET", 200, true},   {"HEAD", 200, true},    {"OPTIONS", 204, false},
      {"POST", 405, false}, {"get", 405, false},    {"Head", 405, false},
      {"PUT", 405, false},  {"DELETE", 405, false}, {"BREW", 405, false},
  };
  for (const auto& c : cases) {
    calls = 0;
    Request req = MakeRequest(c.method, "/api/stats");
    Response res;
    h(req, res);
    EXPECT_EQ(res.result_int(), c.status) << c.method;
    EXPECT_EQ(calls, c.reaches_handler ? 1 : 0) << c.method;
    if (c.status == 405) {
      EXPECT_EQ(res.body(), "método no permitido\n");
      // The text is 20 characters but 21 bytes, because é takes two bytes in UTF-8.
      EXPECT_EQ(res.body().size(), 21u);
      EXPECT_EQ(Header(res, Field::content_type), "text/plain; charset=utf-8");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
      // The 405 answer carries no Allow header.
      EXPECT_EQ(res.count(Field::allow), 0u);
    }
    if (c.status == 204) {
      EXPECT_TRUE(res.body().empty());
    }
  }
}

// /healthz answers "ok" whatever the query; other paths are matched exactly, so a trailing slash,
// upper case or an extra segment gives 404 with or without the web pages.
TEST(ApiRoutes, HealthAndExactPaths) {
  Fixture f;
  Response res = f.get("/healthz?anything=1");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "ok");
  EXPECT_EQ(Header(res, Field::content_type), "text/plain; charset=utf-8");

  Config no_web;
  no_web.no_web = true;
  Fixture api(no_web);
  for (Fixture* fx : {&f, &api}) {
    for (const char* target : {"/api/stats/", "/API/stats", "/healthz/x"}) {
      Response r = fx->get(target);
      EXPECT_EQ(r.result_int(), 404u) << target;
      EXPECT_EQ(r.body(), "404 page not found\n") << target;
    }
  }
  // With no_web set, "/" is 404 while the API still answers; without it "/" serves an HTML page.
  EXPECT_EQ(api.get("/").result_int(), 404u);
  EXPECT_EQ(api.get("/api/stats").result_int(), 200u);
  EXPECT_EQ(f.get("/").result_int(), 200u);
  EXPECT_EQ(Header(f.get("/"), Field::content_type),
            "text/html; charset=utf-8");
}

// Reading an empty store still answers 200 with an empty array, zero counters and no-store
// caching.
TEST(ApiConnections, EmptyStoreAnswersEmptyArray) {
  Fixture f;
  Response res = f.get("/api/connections?client=a");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Header(res, Field::content_type),
            "application/json; charset=utf-8");
  EXPECT_EQ(Header(res, Field::cache_control), "no-store");
  EXPECT_EQ(
      WithoutTime(res.body()),
      R"({"connections":[],"count":0,"dropped":0,"next":0,"pending":0,"reset":false)");
  ASSERT_FALSE(res.body().empty());
  EXPECT_EQ(res.body().back(), '\n');
  // The only line feed is the last byte, so the whole JSON document sits on one line.
  EXPECT_EQ(res.body().find('\n'), res.body().size() - 1);
}

// since is read after query decoding: a sign given as %2B, leading zeros, -0 and values up to
// 9223372036854775807 are accepted; a negative number, anything larger, a literal + (a space once
// decoded), a lone sign, a fraction or a leading space is refused with 400.
TEST(ApiConnections, SinceValues) {
  struct Case {
    const char* query;
    bool ok;
    uint64_t next;  // with five records buffered
    bool reset;
  } cases[] = {
      {"", true, 5, false},        // no cursor: start live
      {"since=", true, 5, false},  // empty counts as absent
      {"since=0", true, 5, false},
      {"since=%2B3", true, 5, false},
      {"since=003", true, 5, false},
      {"since=-0", true, 5, false},
      {"since=9223372036854775807", true, 5, true},
      {"since=-1", false, 0, false},
      {"since=abc", false, 0, false},
      {"since=9223372036854775808", false, 0, false},
      {"since=99999999999999999999999", false, 0, false},
      {"since=%2B", false, 0, false},
      {"since=+3", false, 0, false},  // "+" is a space in a query
      {"since=1.5", false, 0, false},
      {"since=%201", false, 0, false},
  };
  // Each case gets a fresh fixture with five records, so next is 5 for every accepted cursor, and
  // a cursor past the live end also sets reset.
  for (const auto& c : cases) {
    Fixture f;
    f.add(5);
    Response res = f.get(std::string("/api/connections?") + c.query);
    if (!c.ok) {
      EXPECT_EQ(res.result_int(), 400u) << c.query;
      EXPECT_EQ(res.body(), "since inválido\n") << c.query;
      continue;
    }
    ASSERT_EQ(res.result_int(), 200u) << c.query;
    EXPECT_NE(res.body().find("\"next\":" + std::to_string(c.next) + ","),
              std::string::npos)
        << c.query << ": " << res.body();
    EXPECT_NE(res.body().find(c.reset ? "\"reset\":true" : "\"reset\":false"),
              std::string::npos)
        << c.query;
  }

  // +5 and 007 read from 5 and 7.
  Fixture f;
  // since is the last sequence number already seen: of records 1 to 9, a cursor of 5 reads 6 to 9
  // (count 4) and 7 reads 8 and 9 (count 2).
  f.add(9);
  EXPECT_NE(f.get("/api/connections?since=%2B5").body().find("\"count\":4,"),
            std::string::npos);
  EXPECT_NE(f.get("/api/connections?since=007").body().find("\"count\":2,"),
            std::string::npos);
}

// A large answer's body is shared with the store instead of copied into one string; f.handler is
// called directly, so the body stays unjoined.
TEST(ApiConnections, LargeAnswersSendTheStoresBytesAndKeepThem) {
  Fixture f;
  f.add(100);
  Response res;
  f.handler(MakeRequest("GET", "/api/connections?since=0"), res);
  ASSERT_NE(res.body().shared(), nullptr);
  const std::string sent = res.body().Joined();
  EXPECT_EQ(sent.size(), res.body().total_size());
  // Apart from server_time, the sent bytes match a document built from a plain read of the whole
  // store.
  EXPECT_EQ(WithoutTime(sent), WithoutTime(ConnectionsDocument(
                                   f.store->Read("", 0, 0), NowLocal())));
  EXPECT_TRUE(sent.ends_with("}\n"));
  // The store dropping and overwriting every record leaves the answer's
  // bytes as they were.
  f.store->DropOldest(1.0);
  f.add(100);
  // After the store drops every record and takes 100 new ones, the answer already built reads the
  // same, so the shared body keeps the bytes it refers to.
  EXPECT_EQ(res.body().Joined(), sent);
}

TEST(ApiConnections, LimitCapsAndBadLimitsMeanNoCap) {
  Fixture f;
  f.add(5);
  // With 5 records and limit=2, two are returned, next stops at 2 and the other 3 are reported as
  // pending.
  Response res = f.get("/api/connections?since=0&limit=2");
  EXPECT_NE(res.body().find(R"("count":2,"dropped":0,"next":2,"pending":3,)"),
            std::string::npos)
      << res.body();
  EXPECT_NE(res.body().find(R"({"ip":"10.0.0.1",)"), std::string::npos);
  EXPECT_NE(res.body().find(R"({"ip":"10.0.0.2",)"), std::string::npos);
  EXPECT_EQ(res.body().find(R"({"ip":"10.0.0.3",)"), std::string::npos);

  // A limit that is not a positive number in range is ignored instead of refused: non-digits, a
  // negative value, a lone sign, zero, an empty value, an overflowing value or trailing letters
  // all read all five records.
  for (const char* limit :
       {"abc", "-3", "", "0", "+", "99999999999", "-99999999999", "2x"}) {
    Response r = f.get(std::string("/api/connections?since=0&limit=") + limit);
    EXPECT_NE(r.body().find(R"("count":5,"dropped":0,"next":5,"pending":0,)"),
              std::string::npos)
        << limit << ": " << r.body();
  }
  // %2B1 decodes to +1, which is accepted as a limit of 1.
  EXPECT_NE(
      f.get("/api/connections?since=0&limit=%2B1").body().find(R"("count":1,)"),
      std::string::npos);
}

// The client name may take at most 64 bytes after query decoding; a refused request registers no
// client and an accepted one registers exactly one.
TEST(ApiConnections, ClientLength) {
  const std::string c64(64, 'x');
  std::string e32;  // 32 x "é" = 64 bytes after decoding
  for (int i = 0; i < 32; ++i) e32 += "%C3%A9";
  struct Case {
    std::string query;
    bool ok;
  } cases[] = {
      {"client=" + c64, true},
      {"client=" + c64 + "y", false},
      {"client=" + e32, true},
      {"client=" + e32 + "y", false},
      {"client=" + std::string(63, 'x') + "%C3%A9", false},
      {"client=" + std::string(62, 'x') + "+a", true},
  };
  // Of the cases, 63 x plus é is 65 bytes and refused, while 62 x plus "+a" is 64 bytes because +
  // decodes to a single space.
  for (const auto& c : cases) {
    Fixture f;
    Response res = f.get("/api/connections?" + c.query);
    EXPECT_EQ(res.result_int(), c.ok ? 200u : 400u) << c.query;
    if (!c.ok) {
      EXPECT_EQ(res.body(), "client demasiado largo (máx. 64)\n");
      EXPECT_EQ(f.store->Stats().clients, 0);
    } else {
      EXPECT_EQ(f.store->Stats().clients, 1);
    }
  }
}

TEST(ApiConnections, RefusedRequestsLeaveTheStoreAlone) {
  Fixture f;
  f.add(3);
  const std::string too_long(65, 'z');
  // With both a 65-byte client and a bad since, the since error is the one reported.
  Response res = f.get("/api/connections?client=" + too_long + "&since=abc");
  EXPECT_EQ(res.body(), "since inválido\n");
  res = f.get("/api/connections?client=a&since=-4");
  EXPECT_EQ(res.result_int(), 400u);
  // Neither refusal registered a client or served any record.
  StoreStats s = f.store->Stats();
  EXPECT_EQ(s.clients, 0);
  EXPECT_EQ(s.served, 0u);
}

TEST(ApiConnections, NamedReaderResumesAndHeadMovesTheCursor) {
  Fixture f;
  f.add(2);
  // First read of a named reader without a cursor starts at the live end.
  EXPECT_NE(f.get("/api/connections?client=tab")
                .body()
                .find(R"("count":0,"dropped":0,"next":2,)"),
            std::string::npos);
  f.add(3);
  // HEAD reads like GET: it moves the named cursor past the three new records and counts them as
  // served.
  Response head = f.call("HEAD", "/api/connections?client=tab");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(f.store->Stats().served, 3u);
  // The HEAD took the three; a GET finds nothing new.
  EXPECT_NE(f.get("/api/connections?client=tab")
                .body()
                .find(R"("count":0,"dropped":0,"next":5,)"),
            std::string::npos);
  // An explicit cursor wins over the remembered one (5).
  f.add(2);
  // With 7 records and since=6 only record 7 is read; a cursor of 50 lies past the last record, so
  // next is set back to 7 and reset is reported.
  EXPECT_NE(f.get("/api/connections?client=tab&since=6")
                .body()
                .find(R"("count":1,"dropped":0,"next":7,)"),
            std::string::npos);
  // A cursor from before a restart is moved back.
  EXPECT_NE(f.get("/api/connections?client=tab&since=50")
                .body()
                .find(R"("next":7,"pending":0,"reset":true)"),
            std::string::npos);
}

TEST(ApiDocuments, ConnectionsBytes) {
  Conn c;
  c.ip = "203.0.113.7";
  c.time = At(2025, 6, 14, 10, 15, 2, 0, 7200);
  c.method = "GET";
  c.path = "/a?b=1&c=2";
  c.status = 200;
  c.bytes = 5120;
  c.ua = "ExampleBot/1.0";
  auto store = NewStore(10, std::chrono::seconds(30), 10).value();
  store->Add(c);
  ReadResult r = store->Read("", 0, 0);
  // next, dropped, pending and reset are set by hand after the read, so the document prints them
  // as given; the largest uint64 is written in full.
  r.next = 42;
  EXPECT_EQ(
      ConnectionsDocument(r, At(2025, 6, 14, 10, 15, 3, 521240000, 7200)),
      R"({"connections":[{"ip":"203.0.113.7","time":"2025-06-14T10:15:02+02:00","method":"GET",)"
      R"("path":"/a?b=1\u0026c=2","status":200,"bytes":5120,"ua":"ExampleBot/1.0"}],"count":1,)"
      R"("dropped":0,"next":42,"pending":0,"reset":false,"server_time":"2025-06-14T10:15:03.52124+02:00"})");

  Conn bare;
  bare.ip = "::1";
  bare.status = 408;
  store->Add(bare);
  store->Add(bare);
  // A cursor of 1 reads only the two bare records; their empty method, path and user agent are
  // left out, the zero time is still written, and an offset of 0 prints as Z.
  r = store->Read("", 1, 0);
  r.next = 18446744073709551615u;
  r.dropped = 7;
  r.pending = 1;
  r.reset = true;
  EXPECT_EQ(
      ConnectionsDocument(r, At(2025, 1, 2, 3, 4, 5, 0, 0)),
      R"({"connections":[{"ip":"::1","time":"0001-01-01T00:00:00Z","status":408,"bytes":0},)"
      R"({"ip":"::1","time":"0001-01-01T00:00:00Z","status":408,"bytes":0}],"count":2,)"
      R"("dropped":7,"next":18446744073709551615,"pending":1,"reset":true,"server_time":"2025-01-02T03:04:05Z"})");
}

// The stats answer begins with heap_mb, lists the configured logs, reports the counts for four
// records in a store of 100 and ends with the version member and a line feed.
TEST(ApiStats, EndpointReportsTheStore) {
  Config c;
  c.logs = {"/tmp/x.log"};
  Fixture f(c);
  f.add(4);
  Response res = f.get("/api/stats?ignored=1");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(Header(res, Field::content_type),
            "application/json; charset=utf-8");
  EXPECT_EQ(Header(res, Field::cache_control), "no-store");
  // rfind from position 0 only matches at the start, so this checks that the body begins with
  // heap_mb.
  EXPECT_EQ(res.body().rfind(R"({"heap_mb":)", 0), 0u) << res.body();
  EXPECT_NE(
      res.body().find(
          R"(,"logs":["/tmp/x.log"],"store":{"buffered":4,"capacity":100,"first_seq":1,)"
          R"("last_seq":4,"total":4,)"),
      std::string::npos)
      << res.body();
  EXPECT_NE(res.body().find(R"(,"version":"2026.11.03"})"
                            "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace stormtap
