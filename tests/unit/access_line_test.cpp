// The access-line scanner: recognised and unrecognised lines as a table,
// the timestamp and size readers, and the scanner held to the RE2
// expression that defines a recognised line on generated lines.
#include "ingest/access_line.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "oracle/access_line_oracle.h"
#include "unit/test_lines.h"

namespace stormtap {
namespace {

using namespace std::string_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

const std::string kTime = kTestLineTime;

std::string Rfc3339(const Timestamp& t) {
  std::string s;
  if (!AppendRfc3339(s, t)) return "<none>";
  return s;
}

TEST(AccessLineRE, IsTheDocumentedExpression) {
  EXPECT_EQ(std::string(kAccessLinePattern).size(), 106u);
  ASSERT_TRUE(AccessLineRe().ok()) << AccessLineRe().error();
  EXPECT_EQ(AccessLineRe().NumberOfCapturingGroups(), 7);
  EXPECT_EQ(&AccessLineRe(), &AccessLineRe());
  // Latin-1: a lone invalid byte is one ordinary character.
  EXPECT_TRUE(
      RE2::PartialMatch("\xff - - [x] \"\xfe\" 200 \x80", AccessLineRe()));
}

struct LineCase {
  const char* name;
  std::string line;
  std::string ip, method, path;
  int32_t status;
  int64_t bytes;
  std::string ua;
};

// The expected values pin the clip limits: ip 64 bytes, method 16, path 256, ua 200. Clipping
// counts bytes, not characters: 199 'a' plus the two-byte "\xc3\xa9" is 201 bytes, so the ua keeps
// 200 and ends in a lone "\xc3". A request with no space is all path and no method. A ua of "-" or
// "" and a size of "-" or "12k" all read as empty or 0.
TEST(ParseLine, RecognisedLines) {
  // Both are longer than their clip limits (ua 200, path 256), so the cases below see them cut.
  const std::string ua300(300, 'u');
  const std::string req300(300, 'r');
  const LineCase cases[] = {
      {"combined",
       MakeLine("203.0.113.7", "GET /apache_pb.gif HTTP/1.0", "200", "2326",
                "http://www.example.com/start.html",
                "Mozilla/4.08 [en] (Win98; I ;Nav)"),
       "203.0.113.7", "GET", "/apache_pb.gif", 200, 2326,
       "Mozilla/4.08 [en] (Win98; I ;Nav)"},
      {"common format", MakeLine("127.0.0.1", "GET /a HTTP/1.0", "200", "5"),
       "127.0.0.1", "GET", "/a", 200, 5, ""},
      {"further quoted fields ignored",
       MakeLine("h", "GET /a HTTP/1.1", "200", "5", "r", "UA/1") +
           " \"extra\" 0.003 \"x\"",
       "h", "GET", "/a", 200, 5, "UA/1"},
      {"only a referer after the size",
       MakeLine("h", "GET /a HTTP/1.1", "404", "0") + " \"http://r/\"", "h",
       "GET", "/a", 404, 0, ""},
      {"two spaces before the referer",
       "h - - [" + kTime + "] \"GET / HTTP/1.1\" 200 7  \"r\" \"UA\"", "h",
       "GET", "/", 200, 7, ""},
      {"request of one dash", MakeLine("h", "-", "400", "0", "-", "-"), "h", "",
       "-", 400, 0, ""},
      {"empty request", MakeLine("h", "", "400", "0"), "h", "", "", 400, 0, ""},
      {"request starting with a space",
       MakeLine("h", " /x HTTP/1.1", "200", "1"), "h", "", "/x", 200, 1, ""},
      {"two spaces after the method",
       MakeLine("h", "GET  /x HTTP/1.1", "200", "1"), "h", "GET", "", 200, 1,
       ""},
      {"method and path only", MakeLine("h", "GET /x", "200", "1"), "h", "GET",
       "/x", 200, 1, ""},
      {"protocol keeps the rest",
       MakeLine("h", "GET /x HTTP/1.1 junk more", "200", "1"), "h", "GET", "/x",
       200, 1, ""},
      {"300-byte request without spaces", MakeLine("h", req300, "200", "1"),
       "h", "", req300.substr(0, 256), 200, 1, ""},
      {"20-letter method",
       MakeLine("h", "ABCDEFGHIJKLMNOPQRST / HTTP/1.1", "405", "1"), "h",
       "ABCDEFGHIJKLMNOP", "/", 405, 1, ""},
      {"escaped quote in request and ua",
       MakeLine("h", R"(GET /a\"b HTTP/1.1)", "200", "1", "r",
                R"(Mo \"zilla\" \\)"),
       "h", "GET", R"(/a\"b)", 200, 1, R"(Mo \"zilla\" \\)"},
      {"unescaped quote ends the ua",
       MakeLine("h", "GET / HTTP/1.1", "200", "1", "r", "Moz") +
           "illa\" trailing",
       "h", "GET", "/", 200, 1, "Moz"},
      {"ipv6 client", MakeLine("2001:db8::1", "GET / HTTP/1.1", "200", "1"),
       "2001:db8::1", "GET", "/", 200, 1, ""},
      {"long host name cut at 64",
       MakeLine(std::string(70, 'h') + ".example", "GET /", "200", "1"),
       std::string(64, 'h'), "GET", "/", 200, 1, ""},
      {"status with leading zeros", MakeLine("h", "GET /", "007", "1"), "h",
       "GET", "/", 7, 1, ""},
      {"size dash", MakeLine("h", "GET /", "304", "-"), "h", "GET", "/", 304, 0,
       ""},
      {"size with unit", MakeLine("h", "GET /", "200", "12k"), "h", "GET", "/",
       200, 0, ""},
      {"negative size", MakeLine("h", "GET /", "200", "-42"), "h", "GET", "/",
       200, -42, ""},
      {"25-digit size",
       MakeLine("h", "GET /", "200", "1234567890123456789012345"), "h", "GET",
       "/", 200, kMax, ""},
      {"ua dash", MakeLine("h", "GET /", "200", "1", "r", "-"), "h", "GET", "/",
       200, 1, ""},
      {"ua empty", MakeLine("h", "GET /", "200", "1", "r", ""), "h", "GET", "/",
       200, 1, ""},
      {"ua of 300 bytes",
       MakeLine("h", "GET /", "200", "1", "r", ua300.c_str()), "h", "GET", "/",
       200, 1, ua300.substr(0, 200)},
      {"ua cut inside a character",
       MakeLine("h", "GET /", "200", "1", "r",
                (std::string(199, 'a') + "\xc3\xa9").c_str()),
       "h", "GET", "/", 200, 1, std::string(199, 'a') + "\xc3"},
      {"vertical tab and high bytes are not spaces",
       "a\vb - \xa0 [" + kTime + "] \"GET /\xff\" 200 1\v2", "a\vb", "GET",
       "/\xff", 200, 0, ""},
      {"every field a dash", R"(- - - [-] "-" 000 - "-" "-")", "-", "", "-", 0,
       0, ""},
  };
  // The cases share one loop, so SCOPED_TRACE tags each failure with its case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn got;
    // An ASSERT inside the loop returns from the whole test, so a line that fails to parse also
    // skips every case after it.
    ASSERT_TRUE(ParseLine(c.line, got)) << c.line;
    EXPECT_EQ(got.ip, c.ip);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.ua, c.ua);
  }
}

// These cases show what a recognised line needs: a status of exactly three ASCII digits, single
// spaces between fields, a size, a user field, a non-empty bracketed time and a closed quoted
// request. A backslash escapes the next byte, so \" cannot close the request.
TEST(ParseLine, UnrecognisedLines) {
  const std::string good =
      MakeLine("h", "GET / HTTP/1.1", "200", "1", "r", "UA");
  // The base line is checked first, so each failing case fails from its own change and not from
  // the template.
  ASSERT_TRUE(SplitAccessLine(good));
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"two-digit status", MakeLine("h", "GET /", "20", "1")},
      {"four-digit status", MakeLine("h", "GET /", "2000", "1")},
      {"non-ascii digit status", MakeLine("h", "GET /",
                                          "2\xd9\xa0"
                                          "0",
                                          "1")},
      {"leading space", " " + good},
      {"tab after the address", "h\t- frank [" + kTime + "] \"GET /\" 200 1"},
      {"two spaces after the address",
       "h  - frank [" + kTime + "] \"GET /\" 200 1"},
      {"two spaces before the status",
       "h - frank [" + kTime + "] \"GET /\"  200 1"},
      {"two spaces before the size",
       "h - frank [" + kTime + "] \"GET /\" 200  1"},
      {"tab before the size", "h - frank [" + kTime + "] \"GET /\" 200\t1"},
      {"no size", "h - frank [" + kTime + "] \"GET /\" 200"},
      {"no size after the space", "h - frank [" + kTime + "] \"GET /\" 200 "},
      {"missing user field", "h - [" + kTime + "] \"GET /\" 200 1"},
      {"empty timestamp", "h - - [] \"GET /\" 200 1"},
      {"unclosed bracket", "h - - [10/Oct/2000 \"GET /\" 200 1"},
      {"unquoted request", "h - - [" + kTime + "] GET / 200 1"},
      {"unterminated request", "h - - [" + kTime + "] \"GET / 200 1"},
      {"escaped closing quote", "h - - [" + kTime + "] \"GET /\\\" 200 1"},
      {"backslash before a line feed",
       "h - - [" + kTime + "] \"GET \\\n\" 200 1"},
      {"address only", "203.0.113.7"},
  };
  for (const auto& [name, line] : cases) {
    Conn got;
    // "stale" is set first so the checks below show that a refused line leaves the record cleared,
    // not holding earlier contents.
    got.ip = "stale";
    EXPECT_FALSE(ParseLine(line, got)) << name;
    EXPECT_TRUE(got.ip.empty()) << name;
    EXPECT_EQ(got.status, 0) << name;
  }
}

// Each "\\\"" pair is a backslash and a quote, 2 bytes; 65000 pairs make 130,000 bytes, used once
// in the request and once in the ua.
TEST(ParseLine, LongLinesOfEscapes) {
  // A follower hands over lines of up to 131,071 bytes; escapes all the way
  // through must neither stop the scan early nor make it quadratic.
  std::string escapes;
  for (int i = 0; i < 65000; ++i) escapes += "\\\"";
  Conn c;
  ASSERT_TRUE(ParseLine(
      MakeLine("h", "GET /" + escapes, "200", "1", "r", escapes.c_str()), c));
  // Escapes are kept raw, not unescaped, so the path is just the first 256 bytes of the text
  // between the quotes.
  EXPECT_EQ(c.path, ("/" + escapes).substr(0, 256));
  EXPECT_EQ(c.ua, escapes.substr(0, 200));
  // The same request without its closing quote is not a line.
  EXPECT_FALSE(
      ParseLine("h - - [" + kTime + "] \"GET /" + escapes + " 200 1", c));
}

// After a 300-byte ua is clipped, its capacity is exactly 200, so clipping makes an exact-size
// copy. When the record is reused for short texts, a capacity of at most 15 shows the strings were
// replaced, not assigned into the old blocks. This bound assumes the library's inline buffer holds
// 15 bytes.
TEST(ParseLine, ReusedRecordHoldsOnlyItsClippedTexts) {
  Conn c;
  const std::string long_ua(300, 'u');
  ASSERT_TRUE(ParseLine(MakeLine("h", "GET /" + std::string(100, 'p'), "200",
                                 "1", "r", long_ua.c_str()),
                        c));
  EXPECT_EQ(c.ua.capacity(), 200u);
  // The path, at 101 bytes, is under its limit, yet it is still an exact-size copy.
  EXPECT_EQ(c.path.capacity(), c.path.size());
  ASSERT_TRUE(ParseLine(MakeLine("h", "GET /", "200", "1", "r", "short"), c));
  EXPECT_EQ(c.ua, "short");
  EXPECT_LE(c.ua.capacity(),
            15u);  // inline, the old 200-byte block was given back
  EXPECT_LE(c.path.capacity(), 15u);
}

// ClipForTest returns min(size, limit) bytes in new storage whose capacity matches the size. Empty
// input gives a default-constructed string.
TEST(ParseLine, ClipsToAFreshCopyOfAtMostLimitBytes) {
  const std::string src(300, 'x');
  const std::string cut = ClipForTest(src, 256);
  EXPECT_EQ(cut.size(), 256u);
  EXPECT_EQ(cut.capacity(), 256u);
  EXPECT_NE(cut.data(), src.data());
  EXPECT_EQ(ClipForTest("abc", 10), "abc");
  EXPECT_EQ(ClipForTest("abc", 3), "abc");
  EXPECT_EQ(ClipForTest("abc", 0), "");
  EXPECT_EQ(ClipForTest("", 5).capacity(), std::string().capacity());
}

// ParseBytes takes an optional sign and then ASCII digits only, over the whole text. Anything else
// gives 0: a lone sign, two signs, a unit, a point, separators, a hex prefix or a non-ASCII digit.
// Values out of range saturate: "9223372036854775808" is one past kMax, so it reads as kMax.
TEST(ParseBytes, SignedDecimalWithSaturation) {
  const std::pair<std::string, int64_t> cases[] = {
      {"-", 0},
      {"0", 0},
      {"2326", 2326},
      {"+7", 7},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"1234567890123456789012345", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
      {"+", 0},
      {"--5", 0},
      {"12k", 0},
      {"1.5", 0},
      {"1_000", 0},
      {"1,000", 0},
      {"0x10", 0},
      {"\xd9\xa1", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseBytes(in), want) << in;
}

// The accepted layouts are these: month names in any case, a one-digit hour, a fraction after '.'
// or ',' cut to 9 digits, several spaces before the offset, and "-0000" shown as Z. An offset
// minute of 60 carries into the hour ("+0060" gives +01:00). An offset of 24 hours or more is
// folded into UTC with offset 0. For example, "+2400" at 2024-01-01 00:00 is 1704067200 − 86400 =
// 1703980800, shown as 2023-12-31T00:00:00Z.
TEST(ParseLogTime, AcceptedLayouts) {
  struct {
    const char* in;
    const char* rfc;
  } cases[] = {
      {"10/Oct/2000:13:55:36 -0700", "2000-10-10T13:55:36-07:00"},
      {"15/mar/2024:8:05:09 +0530", "2024-03-15T08:05:09+05:30"},
      {"15/MAR/2024:08:05:09.123 +0530", "2024-03-15T08:05:09.123+05:30"},
      {"15/Mar/2024:08:05:09,5 +0000", "2024-03-15T08:05:09.5Z"},
      {"15/Mar/2024:08:05:09.123456789999 +0000",
       "2024-03-15T08:05:09.123456789Z"},
      {"29/Feb/2024:00:00:00   +0000", "2024-02-29T00:00:00Z"},
      {"29/Feb/2000:23:59:59 -0000", "2000-02-29T23:59:59Z"},
      {"01/Jan/2024:00:00:00 +0060", "2024-01-01T00:00:00+01:00"},
      {"01/Jan/0000:00:30:00 +0100", "0000-01-01T00:30:00+01:00"},
      {"31/Dec/9999:23:00:00 -2300", "9999-12-31T23:00:00-23:00"},
      // Offsets of a day or more: the same instant, shown in UTC.
      {"01/Jan/2024:00:00:00 +2400", "2023-12-31T00:00:00Z"},
      {"01/Jan/2024:00:00:00 -2430", "2024-01-02T00:30:00Z"},
      {"01/Jan/2024:00:00:00 +2460", "2023-12-30T23:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto t = ParseLogTime(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(Rfc3339(*t), c.rfc) << c.in;
  }
  // The offset is in seconds east of UTC: −7 h gives −25200.
  const auto apache = ParseLogTime("10/Oct/2000:13:55:36 -0700");
  EXPECT_EQ(apache->unix_seconds, 971211336);
  EXPECT_EQ(apache->offset, -25200);
  const auto day = ParseLogTime("01/Jan/2024:00:00:00 +2400");
  EXPECT_EQ(day->unix_seconds, 1703980800);
  EXPECT_EQ(day->offset, 0);
}

// These rejections pin the rules: fixed widths for day, year, minute and second, and calendar
// checks including leap years. The offset must be a sign and four digits, hours at most 24,
// minutes at most 60. The separator must be spaces only, with nothing after the offset. An instant
// whose UTC year falls outside 0–9999 is refused too.
TEST(ParseLogTime, RejectedTexts) {
  const char* cases[] = {
      "",
      "10/Oct/2000:13:55:36",        // no offset
      "10/Oct/2000:13:55:36 ",       // space, no offset
      "2000-10-10T13:55:36Z",        // another layout
      "10/Okt/2000:13:55:36 +0000",  // not an English month
      "31/Apr/2024:00:00:00 +0000",  // 30-day month
      "29/Feb/2023:00:00:00 +0000",  // not a leap year
      "29/Feb/1900:00:00:00 +0000",  // century, not a leap year
      "00/Jan/2024:00:00:00 +0000",
      "32/Jan/2024:00:00:00 +0000",
      "1/Jan/2024:00:00:00 +0000",  // one-digit day
      "01/Jan/24:00:00:00 +0000",   // two-digit year
      "01/Jan/+024:00:00:00 +0000",
      "01/Jan/2024:24:00:00 +0000",
      "01/Jan/2024:123:00:00 +0000",
      "01/Jan/2024:00:60:00 +0000",
      "01/Jan/2024:00:00:60 +0000",
      "01/Jan/2024:00:0:00 +0000",
      "01/Jan/2024:00:00:00. +0000",  // point without digits
      "01/Jan/2024:00:00:00.5+0000",  // no space
      "01/Jan/2024:00:00:00\t+0000",
      "01/Jan/2024:00:00:00 0700",
      "01/Jan/2024:00:00:00 +07:00",
      "01/Jan/2024:00:00:00 +070",
      "01/Jan/2024:00:00:00 +2500",
      "01/Jan/2024:00:00:00 +0061",
      "01/Jan/2024:00:00:00 +0000 ",  // trailing text
      "01/Jan/2024:00:00:00 +0000x",
      "31/Dec/9999:23:00:00 -2400",  // UTC year 10000
      "01/Jan/0000:00:30:00 +2400",  // UTC year -1
  };
  for (const char* in : cases)
    EXPECT_FALSE(ParseLogTime(in).has_value()) << '"' << in << '"';
  // The usual length, with one byte out of place.
  const char* usual_length[] = {
      "0a/Jan/2024:00:00:00 +0000", "01/Jan/20x4:00:00:00 +0000",
      "01/Jan/2024:0a:00:00 +0000", "01/Jan/2024:00:00:0a +0000",
      "01/Jan/2024:00:00:00 +00a0", "01/Jan/2024:00:00:00 *0000",
      "01-Jan/2024:00:00:00 +0000", "01/Jan/2024:00:00:00++0000",
  };
  for (const char* in : usual_length)
    EXPECT_FALSE(ParseLogTime(in).has_value()) << '"' << in << '"';
}

// A line whose time ParseLogTime refuses is still recognised and stamped with NowLocal. The time
// is bounded by readings taken just before and after the parse. A "-2400" offset that leaves the
// year range falls here too.
TEST(ParseLine, UnreadableTimestampGivesCurrentLocalTime) {
  for (const char* bad :
       {"10/Foo/2000:13:55:36 -0700", "31/Sep/2024:00:00:00 +0000",
        "10/Oct/2000:13:55:36", "-", "31/Dec/9999:23:00:00 -2400"}) {
    const Timestamp before = NowLocal();
    Conn c;
    ASSERT_TRUE(
        ParseLine(MakeLine("h", "GET /", "200", "1", nullptr, nullptr, bad), c))
        << bad;
    const Timestamp after = NowLocal();
    EXPECT_GE(c.time.unix_seconds, before.unix_seconds) << bad;
    EXPECT_LE(c.time.unix_seconds, after.unix_seconds) << bad;
    // The offset is compared with LocalOffsetAt for the stamped second, not a fixed value, so the
    // check holds in any time zone.
    EXPECT_EQ(c.time.offset, LocalOffsetAt(c.time.unix_seconds)) << bad;
  }
  Conn c;
  ASSERT_TRUE(ParseLine(MakeLine("h", "GET /", "200", "1", nullptr, nullptr,
                                 "10/Oct/2000:13:55:36.25 +0530"),
                        c));
  EXPECT_EQ(Rfc3339(c.time), "2000-10-10T13:55:36.25+05:30");
}

// ---- Differential test: the scanner against full-submatch RE2 ----------

class LineGen {
 public:
  // The fixed seed makes every run produce the same lines, so a failure's reported line number can
  // be reproduced.
  explicit LineGen(uint32_t seed) : rng_(seed) {}

  // One line in ten is bare atoms with no mutation. The rest start well formed and then get 0 to 3
  // mutations, which keeps many lines close to the boundary between recognised and unrecognised.
  std::string line() {
    std::string s;
    switch (pick(10)) {
      case 0:  // random bytes from the interesting alphabet
        for (int n = pick(60); n > 0; --n) s += atom();
        return s;
      default:
        s = WellFormed();
    }
    for (int n = pick(4); n > 0; --n) mutate(s);
    return s;
  }

 private:
  // Picks by modulo in [0, n). n must be at least 1, which is why mutate handles an empty string
  // before calling it.
  int pick(int n) {
    return static_cast<int>(rng_() % static_cast<uint32_t>(n));
  }

  // Repeated entries weight space, quote and backslash more heavily. The NUL atom is built with
  // std::string(1, '\0') because a "\0" literal would convert to an empty string.
  std::string atom() {
    static const std::string kAtoms[] = {
        " ",
        " ",
        " ",
        "\t",
        "\v",
        "\f",
        "\r",
        "\n",
        "\"",
        "\"",
        "\\",
        "\\",
        "[",
        "]",
        "-",
        "a",
        "Z",
        "0",
        "7",
        "/",
        ":",
        "+",
        "\xff",
        "\x80",
        "\xc3\xa9",
        "\xc2\xa0",
        "\xe2\x80\x8b",
        std::string(1, '\0'),
        "\\\"",
        "\" \"",
    };
    return kAtoms[pick(std::size(kAtoms))];
  }

  // Makes 0 to max_len pieces, one in three a random atom. pick(8) spans exactly the 8 characters
  // of the literal, so the terminator is never taken.
  std::string token(int max_len) {
    std::string s;
    for (int n = pick(max_len + 1); n > 0; --n)
      s += pick(3) == 0 ? atom() : std::string(1, "abc.-/:0"[pick(8)]);
    return s;
  }

  // Holds up to 7 pieces, including backslash escapes of any atom (space, newline, quote). One in
  // ten is left without a closing quote.
  std::string quoted() {
    std::string s = "\"";
    for (int n = pick(8); n > 0; --n) {
      switch (pick(5)) {
        case 0:
          s += '\\';
          s += atom();
          break;
        case 1:
          s += atom();
          break;
        default:
          s += token(4);
      }
    }
    if (pick(10) != 0) s += "\"";
    return s;
  }

  // Follows the field order of a line: address, two fields, bracketed time, quoted request,
  // status, size. It usually adds a referer and ua pair (3 in 4) and sometimes one more quoted
  // field (1 in 4). Each field has a small chance of being a random token instead.
  std::string WellFormed() {
    std::string s =
        pick(8) == 0 ? token(3) : "10.0.0." + std::to_string(pick(256));
    s += sep() + (pick(3) ? "-" : token(3)) + sep() +
         (pick(3) ? "frank" : token(3)) + sep();
    s += pick(12) ? "[" + (pick(4) ? kTime : token(6)) + "]" : token(5);
    s += sep() + quoted() + sep();
    s += pick(10) ? std::to_string(100 + pick(900)) : token(4);
    s += sep() + (pick(6) ? std::to_string(pick(100000)) : token(4));
    if (pick(4) != 0) s += sep() + quoted() + sep() + quoted();
    if (pick(4) == 0) s += sep() + quoted();
    return s;
  }

  // One separator in fifteen is a random atom rather than a single space, which tests the
  // single-space rule.
  std::string sep() { return pick(15) == 0 ? atom() : " "; }

  // There are five edits: delete, insert or replace one byte, truncate, or duplicate up to 3
  // bytes. For example, with "abc", at=1 and pick(4)=2, the string becomes "abcbc".
  void mutate(std::string& s) {
    if (s.empty()) {
      s = atom();
      return;
    }
    // at is in [0, size), so erase and replace always hit an existing byte, and resize drops at
    // least one.
    const size_t at = static_cast<size_t>(pick(static_cast<int>(s.size())));
    switch (pick(5)) {
      case 0:
        s.erase(at, 1);
        break;
      case 1:
        s.insert(at, atom());
        break;
      case 2:
        s.replace(at, 1, atom());
        break;
      case 3:
        s.resize(at);
        break;
      default:
        s.insert(at, s.substr(at, static_cast<size_t>(pick(4))));
    }
  }

  std::mt19937 rng_;
};

// RE2 fills 8 submatches, group 0 being the whole match. Groups are compared by offset into the
// line and by length, not by text, so a field taken from the wrong position fails even when its
// bytes match. got[0] stays empty because group 0 is skipped.
TEST(SplitAccessLine, AgreesWithFullSubmatchRE2) {
  const RE2& re = AccessLineRe();
  LineGen gen(20261103);
  int matched = 0, with_ua = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = gen.line();
    re2::StringPiece want[8];
    const bool re_ok = re.Match(line, 0, line.size(), RE2::UNANCHORED, want, 8);
    const std::optional<AccessFields> split = SplitAccessLine(line);
    const bool ours = split.has_value();
    // A refused line yields default fields; they are only read after the ASSERT has shown that
    // both sides matched.
    const AccessFields f = split.value_or(AccessFields{});
    ASSERT_EQ(ours, re_ok) << "line " << i << ": "
                           << ::testing::PrintToString(line);
    if (!re_ok) continue;
    ++matched;
    const std::string_view got[8] = {{},       f.ip,   f.time,    f.request,
                                     f.status, f.size, f.referer, f.ua};
    for (int g = 1; g <= 7; ++g) {
      SCOPED_TRACE(::testing::Message()
                   << "line " << i << " group " << g << ": "
                   << ::testing::PrintToString(line));
      // Null data marks a group that took no part, such as a missing referer and ua, whereas an
      // empty group that did match has non-null data. This check keeps the two cases apart.
      ASSERT_EQ(got[g].data() == nullptr, want[g].data() == nullptr);
      if (want[g].data() == nullptr) continue;
      EXPECT_EQ(got[g].data() - line.data(), want[g].data() - line.data());
      EXPECT_EQ(got[g].size(), want[g].size());
    }
    if (f.ua.data() != nullptr) ++with_ua;
  }
  // The generator must exercise both outcomes and the optional pair.
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 18000);
  EXPECT_GT(with_ua, 500);
}

}  // namespace
}  // namespace stormtap
