#include "base/json.h"
#include "unit/test_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace stormtap {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string Dbl(double v) {
  std::string out;
  AppendDouble(out, v);
  return out;
}

TEST(JsonString, EscapingTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain ascii ~", R"("plain ascii ~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"del\x7f", "\"del\x7f\""},
      {"/a?b=1&c=2", R"("/a?b=1\u0026c=2")"},
      // Valid multi-byte UTF-8 stays raw, U+FFFD itself included.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", R"("x\u2028y\u2029z")"},
      // Neighbours of the line/paragraph separators are ordinary characters.
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      // Invalid bytes, one replacement each.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xf5", R"("\ufffd")"},
      // A user agent cut inside a character: one replacement per byte left.
      {"Mozilla \xe2\x82", R"("Mozilla \ufffd\ufffd")"},
      {"Bot \xf0\x9f\x98", R"("Bot \ufffd\ufffd\ufffd")"},
      {"Bot \xf0\x9f", R"("Bot \ufffd\ufffd")"},
      // ... also when more text follows: the fourth byte is checked too.
      {"\xf0\x9f\x98"
       "A",
       R"("\ufffd\ufffd\ufffdA")"},
      {"\xc3", R"("\ufffd")"},
      // A broken sequence followed by a valid one keeps the valid one.
      {"\xe2\x82\xc3\xa9", "\"\\ufffd\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << "input: " << c.in;
}

TEST(JsonString, EveryEscapeAtEveryPlaceInALongText) {
  // Plain runs are skipped in blocks: a byte that needs attention must be
  // found wherever it falls in a block, and the plain bytes around it copied
  // as they are.
  const std::string plain =
      "GET /articles/2024/06/some-long-slug?page=2 HTTP/1.1 Mozilla/5.0 ~\x7f";
  const std::string specials[] = {"\"",       "\\",
                                  "\n",       "\x01",
                                  "\x1f",     "<",
                                  ">",        "&",
                                  "\xc3\xa9", "\xe2\x80\xa8",
                                  "\xff",     "\xf0\x9f\x98",
                                  "\xe2\x82", "\xed\xa0\x80"};
  for (const std::string& special : specials) {
    const std::string alone = Str(special);
    const std::string_view inner(alone.data() + 1, alone.size() - 2);
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain.substr(0, at);
      text += special;
      text += plain.substr(at);
      std::string want(1, '"');
      want += plain.substr(0, at);
      want += inner;
      want += plain.substr(at);
      want += '"';
      EXPECT_EQ(Str(text), want) << alone << " at " << at;
    }
  }
  // Two in one block, and one in each of two blocks.
  EXPECT_EQ(Str("0123456789<12345678901234>6789"),
            R"("0123456789\u003c12345678901234\u003e6789")");
  EXPECT_EQ(Str("aaaaaaaaaaaaaaaa&bbbbbbbbbbbbbbb\""),
            R"("aaaaaaaaaaaaaaaa\u0026bbbbbbbbbbbbbbb\"")");
}

TEST(JsonNumber, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3, "3"},
      {12.5, "12.5"},
      {0, "0"},
      {-0.0, "-0"},
      {9.5367431640625e-7, "9.5367431640625e-7"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.123, "123456789.123"},
      {-2.75, "-2.75"},
      {-1e21, "-1e+21"},
      {-9.5367431640625e-7, "-9.5367431640625e-7"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dbl(c.in), c.want) << c.want;
}

TEST(JsonNumber, Integers) {
  std::string out;
  AppendInt(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  AppendInt(out, -1);
  out += ' ';
  AppendUint(out, std::numeric_limits<uint64_t>::max());
  out += ' ';
  AppendUint(out, 0);
  EXPECT_EQ(out, "-9223372036854775808 -1 18446744073709551615 0");
}

TEST(JsonTime, KeepsOffsetAndTrimsFraction) {
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {At(2025, 6, 14, 10, 15, 2, 0, 7200), R"("2025-06-14T10:15:02+02:00")"},
      {At(2025, 6, 14, 10, 15, 3, 521240000, 7200),
       R"("2025-06-14T10:15:03.52124+02:00")"},
      {At(2024, 2, 29, 23, 59, 59, 0, 0), R"("2024-02-29T23:59:59Z")"},
      {At(2024, 1, 1, 0, 0, 0, 1, -(3 * 3600 + 30 * 60)),
       R"("2024-01-01T00:00:00.000000001-03:30")"},
      {At(2024, 1, 1, 0, 0, 0, 0, 5 * 3600 + 30 * 60),
       R"("2024-01-01T00:00:00+05:30")"},
      {Timestamp{}, R"("0001-01-01T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTime(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTime, TimesWithoutRfc3339FormStillWriteAValidTime) {
  // An offset of a whole day is written as the same instant in UTC.
  Timestamp day = At(2025, 6, 14, 12, 0, 0, 0, 0);
  day.offset = 86400;
  std::string out;
  AppendTime(out, day);
  EXPECT_EQ(out, R"("2025-06-14T12:00:00Z")");

  // Before year 0 even in UTC: the first representable instant.
  Timestamp early;
  early.unix_seconds = DaysFromCivil(0, 1, 1) * 86400 - 3600;
  early.offset = 90000;
  out.clear();
  AppendTime(out, early);
  EXPECT_EQ(out, R"("0000-01-01T00:00:00Z")");

  Timestamp late;
  late.unix_seconds = DaysFromCivil(10000, 1, 1) * 86400 + 5;
  late.offset = 0;
  out.clear();
  AppendTime(out, late);
  EXPECT_EQ(out, R"("9999-12-31T23:59:59.999999999Z")");
}

}  // namespace
}  // namespace stormtap
