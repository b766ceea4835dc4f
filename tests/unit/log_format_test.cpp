// Log formats: lines of every preset and of nginx and Apache format strings
// as a table, each also held to the expression its compiled steps stand for;
// formats refused at start-up; JSON lines from nginx and Caddy; compressed
// logs whole and cut short; the record's new members; the first-lines hint.
#include "ingest/log_format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "ingest/access_line.h"
#include "ingest/gzip_lines.h"
#include "oracle/log_format_oracle.h"
#include "store/record.h"
#include "unit/temp_dir.h"

// The table rows of lines that are refused leave the expected record's
// members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace stormtap {
namespace {

const std::string kNginxCustom =
    R"($remote_addr - $remote_user [$time_local] "$request" $status )"
    R"($body_bytes_sent "$http_referer" "$http_user_agent" $host $request_time)";
// A %-style format led by virtual host and port and ending in %D, whose value is taken as
// microseconds as written, so 2345 stays 2345.
const std::string kApacheCustom =
    R"(%v:%p %h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\" %D)";
// As nginx.conf writes it: single-quoted pieces, the ';' after them.
const std::string kNginxConf =
    R"('$host $remote_addr - $remote_user [$time_local] ' '"$request" $status $bytes_sent' ' $upstream_addr $request_time';)";

// Compiles a format, failing the current test on error and returning null so callers can ASSERT_NE
// before use; json is the member mapping used only by the json format.
std::shared_ptr<const LogFormat> Compiled(const std::string& text,
                                          const std::string& json = "") {
  absl::StatusOr<std::shared_ptr<const LogFormat>> f =
      LogFormat::Compile(text, json);
  EXPECT_TRUE(f.ok()) << text << ": " << f.status();
  return f.ok() ? *f : nullptr;
}

// Writes a timestamp as RFC 3339 text, so parsed times, offset included, compare as strings.
std::string Rfc(const Timestamp& t) {
  std::string s;
  AppendRfc3339(s, t);
  return s;
}

// One table row: a format, a line, whether it is recognised, and the expected fields. bytes 0 is
// also what '-' yields, and rt_us -1 means the format has no request time.
struct LineCase {
  std::string format;
  std::string line;
  bool recognised;
  std::string ip, time, method, path;
  int status;
  int64_t bytes;
  std::string ua, vhost;
  int64_t rt_us;
};

// Each row is parsed both by the compiled steps and by the oracle expression, which must agree on
// recognition and on the text fields.
TEST(LogFormat, LinesOfPresetsAndFormatStrings) {
  // The rows show that a vhost is lowercased and loses its port, a quoted request keeps its
  // backslash escapes, a request with no method gives an empty method and the raw text as path,
  // and a path stops at the first space.
  const LineCase cases[] = {
      {"vhost_combined",
       R"(example.com:443 203.0.113.8 - - [17/Dec/2026:07:00:03 +0000] "GET /d HTTP/1.1" 200 512 "-" "curl/8.0")",
       true, "203.0.113.8", "2026-12-17T07:00:03Z", "GET", "/d", 200, 512,
       "curl/8.0", "example.com", -1},
      {"vhost_combined",
       R"(WWW.Example.ORG:80 2001:db8::7 - bob [17/Dec/2026:07:00:03 -0500] "POST /a\"b HTTP/1.1" 301 - "http://r/" "Mozilla \"x\"")",
       true, "2001:db8::7", "2026-12-17T07:00:03-05:00", "POST", R"(/a\"b)",
       301, 0, R"(Mozilla \"x\")", "www.example.org", -1},
      // A combined line is not a vhost_combined one.
      {"vhost_combined",
       R"(203.0.113.8 - - [17/Dec/2026:07:00:03 +0000] "GET /d HTTP/1.1" 200 512 "-" "curl/8.0")",
       false},
      {"nginx_vhost",
       R"(shop.example - 198.51.100.1 - - [17/Dec/2026:07:00:03 +0000] "GET / HTTP/2.0" 404 0 "-" "-")",
       false},
      {"nginx_vhost",
       R"(Shop.Example 198.51.100.1 - - [17/Dec/2026:07:00:03 +0000] "GET / HTTP/2.0" 404 0 "-" "-")",
       true, "198.51.100.1", "2026-12-17T07:00:03Z", "GET", "/", 404, 0, "",
       "shop.example", -1},
      // nginx escapes a quote as \x22; an odd request is kept as written.
      {kNginxCustom,
       R"(::1 - - [17/Dec/2026:07:00:03 +0100] "\x16\x03\x01" 400 157 "-" "-" [::1]:8443 0.000)",
       true, "::1", "2026-12-17T07:00:03+01:00", "", R"(\x16\x03\x01)", 400,
       157, "", "[::1]", 0},
      {kNginxCustom,
       R"(10.1.2.3 - alice [17/Dec/2026:07:00:03 +0000] "GET /search?q=a b HTTP/1.1" 200 1024 "https://ref/" "curl/8" API.Example.com 1.5)",
       true, "10.1.2.3", "2026-12-17T07:00:03Z", "GET", "/search?q=a", 200,
       1024, "curl/8", "api.example.com", 1500000},
      {kNginxCustom,
       R"(10.1.2.3 - alice [17/Dec/2026:07:00:03 +0000] "GET / HTTP/1.1" 2000 1 "-" "-" h 1)",
       false},
      {kNginxCustom, R"(10.1.2.3 - alice [17/Dec/2026:07:00:03 +0000] "GET /)",
       false},
      {kApacheCustom,
       R"(site.test:443 192.0.2.5 - - [17/Dec/2026:07:00:03 +0000] "GET /x HTTP/1.1" 500 99 "-" "Wget" 2345)",
       true, "192.0.2.5", "2026-12-17T07:00:03Z", "GET", "/x", 500, 99, "Wget",
       "site.test", 2345},
      {kNginxConf,
       R"(a.example 192.0.2.9 - - [17/Dec/2026:07:00:03 +0000] "HEAD /h HTTP/1.0" 204 321 10.0.0.1:80 0.012)",
       true, "192.0.2.9", "2026-12-17T07:00:03Z", "HEAD", "/h", 204, 321, "",
       "a.example", 12000},
      // Time without brackets, then ISO and Unix times, method and path
      // fields in place of the request, Apache's %{ms}T.
      {"$remote_addr $time_local $request_method $request_uri $status",
       "192.0.2.1 17/Dec/2026:07:00:03 +0000 GET /p 200", true, "192.0.2.1",
       "2026-12-17T07:00:03Z", "GET", "/p", 200, 0, "", "", -1},
      {"$time_iso8601|$remote_addr|$request|$status|$msec",
       "2026-12-17T07:00:03.250+02:00|192.0.2.2|GET /i HTTP/1.1|302|1.0", true,
       "192.0.2.2", "2026-12-17T07:00:03.25+02:00", "GET", "/i", 302, 0, "", "",
       -1},
      {"%h %m %U %>s %{ms}T", "192.0.2.3 PUT /u 201 250", true, "192.0.2.3", "",
       "PUT", "/u", 201, 0, "", "", 250000},
      // An empty address is no address.
      {"%h|%r|%>s", "|GET / HTTP/1.1|200", false},
      // Literals of more than a word, and ones that differ only past their
      // eighth byte or in the line's last bytes.
      {"$remote_addr via the-front-proxy [$time_local] $status|$request|end",
       "192.0.2.4 via the-front-proxy [17/Dec/2026:07:00:03 +0000] "
       "200|GET /l HTTP/1.1|end",
       true, "192.0.2.4", "2026-12-17T07:00:03Z", "GET", "/l", 200, 0, "", "",
       -1},
      {"$remote_addr via the-front-proxy [$time_local] $status|$request|end",
       "192.0.2.4 via the-front-proxx [17/Dec/2026:07:00:03 +0000] "
       "200|GET /l HTTP/1.1|end",
       false},
      {"$remote_addr via the-front-proxy [$time_local] $status|$request|end",
       "192.0.2.4 via the-front-proxy [17/Dec/2026:07:00:03 +0000] "
       "200|GET /l HTTP/1.1|enD",
       false},
      {R"($remote_addr :: $status "$request")",
       R"(192.0.2.4 :: 200 "GET / HTTP/1.1")", true, "192.0.2.4", "", "GET",
       "/", 200, 0, "", "", -1},
      {R"($remote_addr :: $status "$request")",
       R"(192.0.2.4 :; 200 "GET / HTTP/1.1")", false},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.format + " <- " + c.line);
    const auto f = Compiled(c.format);
    ASSERT_NE(f, nullptr);
    // A fresh scratch per row keeps the rows independent of one another.
    LineScratch scratch;
    const std::optional<ConnView> v = f->Parse(c.line, scratch);
    ASSERT_EQ(v.has_value(), c.recognised);
    // The same answer from the expression the steps stand for.
    const std::optional<OracleConn> o = OracleParse(*f, c.line);
    ASSERT_EQ(o.has_value(), c.recognised);
    if (!c.recognised) continue;
    EXPECT_EQ(v->ip, c.ip);
    // Rows with an empty time belong to formats without a time field, so the parsed time is not
    // checked for them.
    if (!c.time.empty()) {
      EXPECT_EQ(Rfc(v->time), c.time);
    }
    EXPECT_EQ(v->method, c.method);
    EXPECT_EQ(v->path, c.path);
    EXPECT_EQ(v->status, c.status);
    EXPECT_EQ(v->bytes, c.bytes);
    EXPECT_EQ(v->ua, c.ua);
    EXPECT_EQ(v->vhost, c.vhost);
    EXPECT_EQ(v->rt_us, c.rt_us);
    // Only the text fields are compared with the oracle; status, bytes and request time are held
    // to the table alone.
    EXPECT_EQ(o->ip, v->ip);
    EXPECT_EQ(o->method, v->method);
    EXPECT_EQ(o->path, v->path);
    EXPECT_EQ(o->ua, v->ua);
    EXPECT_EQ(o->vhost, v->vhost);
  }
}

// combined and common read lines with the classic scanner, byte for byte.
TEST(LogFormat, CombinedAndCommonAreTheClassicScanner) {
  // The first line carries a referer and an agent, the second has neither and '-' for bytes, and
  // the third neither reader recognises.
  const std::string lines[] = {
      R"(1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 200 2326 "http://x/" "Mozilla/4.08")",
      R"(1.2.3.4 - frank [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.0" 200 -)",
      "garbage",
  };
  // Both preset names compile to the classic kind, whose Parse must match ParseLineFields on
  // recognition and, through AppendConn, on every written field.
  for (const std::string name : {"combined", "common"}) {
    const auto f = Compiled(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind(), LogFormat::Kind::kClassic);
    for (const std::string& line : lines) {
      LineScratch scratch;
      const std::optional<ConnView> a = f->Parse(line, scratch);
      const std::optional<ConnView> b = ParseLineFields(line);
      ASSERT_EQ(a.has_value(), b.has_value()) << line;
      if (!a) continue;
      std::string ja, jb;
      AppendConn(ja, *a);
      AppendConn(jb, *b);
      EXPECT_EQ(ja, jb);
    }
  }
}

// Generated lines of several formats, with bytes the scanner must not trip
// on, agree with the expression.
TEST(LogFormat, AgreesWithTheExpressionOnGeneratedLines) {
  const std::string formats[] = {"vhost_combined", "nginx_vhost", kNginxCustom,
                                 kApacheCustom, kNginxConf};
  // A fixed seed makes the 3000 mutated lines per format the same on every run, so any failure
  // reproduces.
  std::mt19937 rng(30);
  // The alphabet is mostly bytes that mean something to the scanner: spaces, quotes, backslashes,
  // brackets, colons, dots, digits, slashes, tabs and line feeds.
  const std::string alphabet = "ab -\"\\[]:.0123456789/\t\n";
  for (const std::string& format : formats) {
    const auto f = Compiled(format);
    ASSERT_NE(f, nullptr);
    LineScratch scratch;
    // Start from a real line of the format, then mutate bytes.
    std::string base;
    // The vhost_combined base line also serves kApacheCustom, and the last base line serves both
    // nginx_vhost and kNginxConf.
    if (format == "vhost_combined" || format == kApacheCustom) {
      base =
          R"(v.test:443 192.0.2.5 - - [17/Dec/2026:07:00:03 +0000] "GET /x HTTP/1.1" 500 99 "-" "Wget" 2345)";
    } else if (format == kNginxCustom) {
      base =
          R"(10.1.2.3 - a [17/Dec/2026:07:00:03 +0000] "GET / HTTP/1.1" 200 1 "-" "c" h 0.1)";
    } else {
      base =
          R"(h.test 192.0.2.9 - - [17/Dec/2026:07:00:03 +0000] "GET / HTTP/1.1" 204 3 "-" "u")";
    }
    int recognised = 0;
    for (int n = 0; n < 3000; ++n) {
      std::string line = base;
      // Each line gets one to three edits, and each edit replaces, inserts or erases one byte at a
      // random place.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // at is always inside the line, because the base lines are long enough that three erasures
        // cannot empty them.
        const size_t at = rng() % line.size();
        const char ch = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            line[at] = ch;
            break;
          case 1:
            line.insert(at, 1, ch);
            break;
          default:
            line.erase(at, 1);
        }
      }
      const std::optional<ConnView> v = f->Parse(line, scratch);
      const std::optional<OracleConn> o = OracleParse(*f, line);
      ASSERT_EQ(v.has_value(), o.has_value()) << format << " <- " << line;
      if (!v) continue;
      ++recognised;
      ASSERT_EQ(v->ip, o->ip) << line;
      ASSERT_EQ(v->status, o->status) << line;
      ASSERT_EQ(v->method, o->method) << line;
      ASSERT_EQ(v->path, o->path) << line;
      ASSERT_EQ(v->ua, o->ua) << line;
      ASSERT_EQ(v->vhost, o->vhost) << line;
      // bytes is compared through ParseBytes because the oracle keeps the field's text rather than
      // its value.
      ASSERT_EQ(v->bytes, ParseBytes(o->bytes_text)) << line;
    }
    // More than 100 recognised lines per format shows that the mutations did not simply break
    // every line, so field agreement was really exercised.
    EXPECT_GT(recognised, 100) << format;
  }
}

TEST(LogFormat, RefusedFormats) {
  // Missing address, request and status are reported together in one message. Two fields with no
  // literal between them, an unknown directive and an unclosed brace are also refused when the
  // format is compiled.
  const std::pair<std::string, std::string> cases[] = {
      {"$host $status",
       "el formato no tiene la dirección del cliente ($remote_addr, %h) ni la "
       "petición ($request, %r)"},
      {"%h %r", "el formato no tiene el estado ($status, %>s)"},
      {"%h %l %u",
       "el formato no tiene la petición ($request, %r) ni el "
       "estado ($status, %>s)"},
      {"$remote_addr$request $status", "dos campos seguidos"},
      {"%h %r %>s %Z", "directiva desconocida: %Z"},
      {"%h %r %>s %{Referer", "falta '}'"},
      {"", "el formato no tiene"},
  };
  // A substring match is enough, which lets the empty format be checked against the opening words
  // shared by the missing-field messages.
  for (const auto& [format, message] : cases) {
    const absl::StatusOr<std::shared_ptr<const LogFormat>> f =
        LogFormat::Compile(format);
    ASSERT_FALSE(f.ok()) << format;
    EXPECT_NE(f.status().message().find(message), std::string::npos)
        << f.status().message();
  }
  // A json mapping is a list of target=path pairs; a target outside the known ones, or an entry
  // without '=', is refused.
  EXPECT_FALSE(LogFormat::Compile("json", "agent=ua").ok());
  EXPECT_FALSE(LogFormat::Compile("json", "ua").ok());
}

TEST(LogFormat, JsonLines) {
  struct JsonCase {
    std::string fields;
    std::string line;
    bool recognised;
    std::string ip, time, method, path;
    int status;
    int64_t bytes;
    std::string ua, vhost;
    int64_t rt_us;
  };
  // Without a mapping, members are found by their usual names at top level or inside a nested
  // request object. A status may be a string or a number, and request_time or duration in seconds
  // becomes microseconds, so 0.042 gives 42000 and 0.0012 gives 1200.
  const JsonCase cases[] = {
      // nginx, log_format escape=json.
      {"",
       R"({"time_local":"17/Dec/2026:07:00:03 +0000","remote_addr":"203.0.113.8","request":"GET /q?x=\"y\" HTTP/1.1","status": "200","body_bytes_sent":"512","http_referer":"","http_user_agent":"curl/8.0 \u00e9","host":"Example.COM","request_time":"0.042"})",
       true, "203.0.113.8", "2026-12-17T07:00:03Z", "GET", "/q?x=\"y\"", 200,
       512, "curl/8.0 \xc3\xa9", "example.com", 42000},
      // Caddy's default access log.
      {"",
       R"({"level":"info","ts":1765954803.5,"logger":"http.log.access","msg":"handled request","request":{"remote_ip":"198.51.100.4","remote_port":"5555","client_ip":"198.51.100.4","proto":"HTTP/2.0","method":"GET","host":"caddy.example:443","uri":"/c","headers":{"User-Agent":["Go-http-client/2.0"],"Accept":["*/*"]}},"bytes_read":0,"user_id":"","duration":0.0012,"size":5,"status":200,"resp_headers":{"Server":["Caddy"]}})",
       true, "198.51.100.4", "2025-12-17T07:00:03.5Z", "GET", "/c", 200, 5,
       "Go-http-client/2.0", "caddy.example", 1200},
      // Mapped members, nested.
      {"ip=client.addr,ua=client.agent,vhost=site,rt=ms_not_used",
       R"({"client":{"addr":"192.0.2.7","agent":"bot"},"site":"S","method":"GET","uri":"/m","status":418,"time_iso8601":"2026-12-17T07:00:03Z"})",
       true, "192.0.2.7", "2026-12-17T07:00:03Z", "GET", "/m", 418, 0, "bot",
       "s", -1},
      // Bytes that are not UTF-8, as nginx's escape=json leaves them.
      {"",
       "{\"remote_addr\":\"1.2.3.4\",\"status\":200,\"uri\":\"/u\","
       "\"http_user_agent\":\"a\xe9"
       "b\"}",
       true, "1.2.3.4", "", "", "/u", 200, 0,
       "a\xef\xbf\xbd"
       "b",
       "", -1},
      // Without a status, an address or a request: not a connection.
      {"", R"({"remote_addr":"1.2.3.4","request":"GET / HTTP/1.1"})", false},
      {"", R"({"status":200,"request":"GET / HTTP/1.1"})", false},
      {"", R"({"remote_addr":"1.2.3.4","status":200})", false},
      {"", R"({"remote_addr":"1.2.3.4","status":2000,"uri":"/"})", false},
      // Malformed JSON, not an object, deep nesting.
      {"", R"({"remote_addr":"1.2.3.4","status":200,"uri":"/")", false},
      {"", R"(["remote_addr","1.2.3.4"])", false},
      {"", std::string(5000, '[') + std::string(5000, ']'), false},
      {"",
       R"({"request":{"a":{"b":{"c":{"d":{"e":1}}}}},"remote_addr":"1.2.3.4","status":200,"uri":"/d"})",
       true, "1.2.3.4", "", "", "/d", 200, 0, "", "", -1},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 200));
    // Rows mapping rt to an absent member leave rt_us at -1, and bytes that are not UTF-8 come out
    // as U+FFFD.
    const auto f = Compiled("json", c.fields);
    ASSERT_NE(f, nullptr);
    LineScratch scratch;
    const std::optional<ConnView> v = f->Parse(c.line, scratch);
    ASSERT_EQ(v.has_value(), c.recognised);
    if (!v) continue;
    EXPECT_EQ(v->ip, c.ip);
    if (!c.time.empty()) {
      EXPECT_EQ(Rfc(v->time), c.time);
    }
    EXPECT_EQ(v->method, c.method);
    EXPECT_EQ(v->path, c.path);
    EXPECT_EQ(v->status, c.status);
    EXPECT_EQ(v->bytes, c.bytes);
    EXPECT_EQ(v->ua, c.ua);
    EXPECT_EQ(v->vhost, c.vhost);
    EXPECT_EQ(v->rt_us, c.rt_us);
  }
  // A huge line: its texts are clipped as every record's are.
  const auto f = Compiled("json");
  LineScratch scratch;
  const std::string huge = R"({"remote_addr":"1.2.3.4","status":200,"uri":")" +
                           std::string(60000, 'p') +
                           R"(","http_user_agent":")" + std::string(3000, 'u') +
                           "\"}";
  const std::optional<ConnView> v = f->Parse(huge, scratch);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->path.size(), 256u);
  EXPECT_EQ(v->ua.size(), 200u);
}

// One thread parses a log's lines with one scratch, which remembers what the
// last line's members mapped to: lines whose members change order, nesting
// or names read as they do each on a fresh scratch.
TEST(LogFormat, JsonLinesThroughOneScratch) {
  // The lines differ in member order, nesting, the name of the path member and whether a host is
  // present, so a mapping remembered from one line does not fit the next.
  const std::string lines[] = {
      R"({"remote_addr":"192.0.2.1","status":200,"uri":"/a","host":"A"})",
      R"({"status":201,"remote_addr":"192.0.2.2","uri":"/b","host":"B"})",
      R"({"request":{"remote_ip":"192.0.2.3","uri":"/c","host":"C"},"status":202})",
      R"({"remote_addr":"192.0.2.4","status":203,"uri":"/d"})",
      R"({"remote_addr":"192.0.2.5","status":204,"path":"/e","server_name":"E"})",
      R"({"remote_addr":"192.0.2.6","status":205,"uri":"/f","host":"F"})",
  };
  const auto f = Compiled("json");
  ASSERT_NE(f, nullptr);
  LineScratch shared;
  // Two rounds let the shared scratch carry what it remembers from the last line back to the
  // first.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      LineScratch fresh;
      const std::optional<ConnView> want = f->Parse(line, fresh);
      const std::optional<ConnView> got = f->Parse(line, shared);
      ASSERT_TRUE(want.has_value());
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->ip, want->ip);
      EXPECT_EQ(got->status, want->status);
      EXPECT_EQ(got->path, want->path);
      EXPECT_EQ(got->vhost, want->vhost);
    }
  }
  // After the loop, a nested line and a line with renamed members still read correctly through the
  // shared scratch.
  EXPECT_EQ(f->Parse(lines[2], shared)->ip, "192.0.2.3");
  EXPECT_EQ(f->Parse(lines[4], shared)->vhost, "e");
}

TEST(LogFormat, ValueReaders) {
  std::string out;
  // NormalizeVhost lowercases, strips a port while keeping IPv6 brackets, leaves a bare IPv6
  // address whole, maps '-' to empty and clips to kMaxVhostBytes.
  EXPECT_EQ(NormalizeVhost("Example.COM:8080", out), "example.com");
  EXPECT_EQ(NormalizeVhost("[2001:DB8::1]:443", out), "[2001:db8::1]");
  EXPECT_EQ(NormalizeVhost("2001:db8::1", out), "2001:db8::1");
  EXPECT_EQ(NormalizeVhost("-", out), "");
  EXPECT_EQ(NormalizeVhost(std::string(300, 'A'), out),
            std::string(kMaxVhostBytes, 'a'));
  // ParseDurationUs scales by the unit, 1000000 for seconds and 1 for microseconds, and drops the
  // part below a microsecond, so 0.0000019 seconds gives 1.
  EXPECT_EQ(ParseDurationUs("0.123", 1000000), 123000);
  EXPECT_EQ(ParseDurationUs("2", 1000000), 2000000);
  EXPECT_EQ(ParseDurationUs("1500", 1), 1500);
  EXPECT_EQ(ParseDurationUs("0.0000019", 1000000), 1);
  // '-', a negative number and a trailing dot are not durations.
  EXPECT_EQ(ParseDurationUs("-", 1000000), std::nullopt);
  EXPECT_EQ(ParseDurationUs("-1", 1000000), std::nullopt);
  EXPECT_EQ(ParseDurationUs("1.", 1000000), std::nullopt);
  // A huge value is capped at 100 years of microseconds instead of overflowing.
  EXPECT_EQ(ParseDurationUs("99999999999999999999", 1000000),
            int64_t{100} * 365 * 86400 * 1000000);
  // ParseIsoTime accepts a fraction and an offset without a colon, but refuses 29 February of a
  // non-leap year, a missing offset and an offset of 24 hours.
  EXPECT_EQ(Rfc(*ParseIsoTime("2026-02-28T23:59:59.5-0330")),
            "2026-02-28T23:59:59.5-03:30");
  EXPECT_EQ(ParseIsoTime("2026-02-29T00:00:00Z"), std::nullopt);
  EXPECT_EQ(ParseIsoTime("2026-12-17T07:00:03"), std::nullopt);
  EXPECT_EQ(ParseIsoTime("2026-12-17T07:00:03+24:00"), std::nullopt);
}

TEST(Record, VhostAndRequestTimeComeLastWhenPresent) {
  // With vhost and rt_us left unset, neither key is written; once both are set, they follow host
  // at the end of the object.
  Conn c;
  c.ip = "1.2.3.4";
  c.time = Timestamp{0, 0, 0};
  c.status = 200;
  c.host = "relay";
  std::string a;
  AppendConn(a, c);
  EXPECT_EQ(a.find("vhost"), std::string::npos);
  EXPECT_EQ(a.find("\"rt\""), std::string::npos);
  // rt is written in seconds with trailing zeros dropped, so 1500 microseconds gives 0.0015 and
  // 3600000001 gives 3600.000001.
  const std::pair<int64_t, std::string> times[] = {
      {0, "0"},       {123000, "0.123"}, {1500, "0.0015"},
      {2000000, "2"}, {1, "0.000001"},   {3600000001, "3600.000001"}};
  for (const auto& [us, text] : times) {
    c.vhost = "example.com";
    c.rt_us = us;
    std::string j;
    AppendConn(j, c);
    EXPECT_EQ(
        j,
        R"({"ip":"1.2.3.4","time":"1970-01-01T00:00:00Z","status":200,"bytes":0,"host":"relay","vhost":"example.com","rt":)" +
            text + "}");
    // ConnJsonBound must be an upper bound on what AppendConn writes, and it is checked for each
    // time value.
    EXPECT_LE(j.size(), ConnJsonBound(ViewOf(c)));
  }
}

// Writes `text` as a gzip file of two members (as concatenated rotations
// are), and returns its bytes.
std::string GzipFile(const std::string& path, const std::string& text) {
  // The first member is written fresh and the second is appended with mode ab, splitting the text
  // at its midpoint into one file of two gzip members.
  gzFile gz = gzopen(path.c_str(), "wb");
  const size_t half = text.size() / 2;
  gzwrite(gz, text.data(), static_cast<unsigned>(half));
  gzclose(gz);
  gz = gzopen(path.c_str(), "ab");
  gzwrite(gz, text.data() + half, static_cast<unsigned>(text.size() - half));
  gzclose(gz);
  // The file is read back so the caller can write a truncated copy of it.
  FILE* f = fopen(path.c_str(), "rb");
  std::string bytes;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

// Collects every line the reader delivers along with the final status; a default stop token has no
// stop state, so no stop is ever requested.
std::vector<std::string> ReadGz(const std::string& path, absl::Status& st) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<std::string> lines;
  st = ReadGzipLines(std::stop_token{}, fd, path,
                     [&lines](std::string_view l) { lines.emplace_back(l); });
  ::close(fd);
  return lines;
}

TEST(GzipLines, WholeAndCutShort) {
  TempDir dir("gzlines");
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "line " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
  text += std::string(LineReader::kSize + 10, 'x') + "\n";  // dropped
  text += "\n";
  text += "last without a line feed";
  const std::string path = dir.file("a.log.2.gz");
  const std::string bytes = GzipFile(path, text);

  absl::Status st;
  std::vector<std::string> lines = ReadGz(path, st);
  ASSERT_TRUE(st.ok()) << st;
  // 5002 lines are expected: the 5000 numbered ones, the empty line and the unterminated last
  // line, while the line longer than LineReader::kSize is not delivered.
  ASSERT_EQ(lines.size(), 5002u);
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines[4999], "line 4999");
  EXPECT_EQ(lines[5000], "");
  EXPECT_EQ(lines[5001], "last without a line feed");

  // Magic bytes name a gzip file whatever its name.
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_TRUE(IsGzipLog("rotated", fd));
  ::close(fd);

  // Cut short: the lines before the damage, then an error; never a piece
  // of a line.
  const std::string cut = dir.file("cut.gz");
  FILE* f = fopen(cut.c_str(), "wb");
  // Only the first quarter of the compressed bytes is kept.
  fwrite(bytes.data(), 1, bytes.size() / 4, f);
  fclose(f);
  lines = ReadGz(cut, st);
  // The truncation is reported as data loss with the file named, and every line delivered before
  // it is whole and in order.
  EXPECT_EQ(st.code(), absl::StatusCode::kDataLoss);
  EXPECT_NE(st.message().find("cut.gz"), std::string::npos);
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], "line " + std::to_string(i));
}

TEST(FormatHint, NamesThePresetTheFirstLinesMatch) {
  const std::string vhost_line =
      R"(example.com:443 203.0.113.8 - - [17/Dec/2026:07:00:03 +0000] "GET /d HTTP/1.1" 200 512 "-" "curl/8.0")";
  // Observe returns true once, on the kHintLines-th unrecognised line, and fills message with the
  // preset the lines resemble; later calls return false.
  FormatHint hint;
  std::string message;
  for (int i = 0; i < FormatHint::kHintLines - 1; ++i)
    EXPECT_FALSE(hint.Observe(vhost_line, false, "a.log", "combined", message));
  ASSERT_TRUE(hint.Observe(vhost_line, false, "a.log", "combined", message));
  EXPECT_EQ(message,
            "las primeras 20 líneas de a.log no son combined; parecen "
            "vhost_combined: use -log-format vhost_combined");
  EXPECT_FALSE(hint.Observe(vhost_line, false, "a.log", "combined", message));

  // One recognised line among them: no hint.
  FormatHint quiet;
  // The second argument says whether the line was recognised; one true among the first lines keeps
  // the hint silent even through kHintLines more unrecognised lines.
  EXPECT_FALSE(quiet.Observe(vhost_line, true, "a.log", "combined", message));
  for (int i = 0; i < FormatHint::kHintLines; ++i)
    EXPECT_FALSE(
        quiet.Observe(vhost_line, false, "a.log", "combined", message));

  // Lines that resemble no preset still produce a message, which points to supplying the server's
  // own format string instead.
  FormatHint unknown;
  for (int i = 0; i < FormatHint::kHintLines; ++i)
    unknown.Observe("nothing like a log", false, "b.log", "json", message);
  EXPECT_EQ(message,
            "las primeras 20 líneas de b.log no son json; no parecen ningún "
            "formato conocido: copie su log_format de nginx o su LogFormat de "
            "Apache en -log-format");
}

}  // namespace
}  // namespace stormtap
