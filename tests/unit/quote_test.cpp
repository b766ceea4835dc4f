/*
 * Checks Quote, which wraps bytes in double quotes and escapes them in the manner of Go's
 * strconv.Quote, QuoteN, which quotes at most a given number of characters, and IsPrintable, which
 * decides per code point whether a character may stay unescaped.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace stormtap {
namespace {

// name labels a failing case, in holds the raw input bytes, and want is the full expected output,
// quotes included.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeGoQuote) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "GET /index.html", R"("GET /index.html")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x01\x1b\x1f\x7f", 5),
       R"("\x00\x01\x1b\x1f\x7f")"},
      {"latin-1 letters and cjk unchanged",
       "caf\xc3\xa9 \xc3\xb1 \xe6\x97\xa5\xe6\x9c\xac",
       "\"caf\xc3\xa9 \xc3\xb1 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"emoji (So) unchanged", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"combining mark unchanged", "e\xcc\x81", "\"e\xcc\x81\""},
      {"encoded U+FFFD unchanged", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"soft hyphen (Cf)", "\xc2\xad", R"("\u00ad")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"astral format char", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"astral private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"invalid lone bytes", "\xff\xfe", R"("\xff\xfe")"},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"truncated sequence", "a\xe2\x82", R"("a\xe2\x82")"},
      {"truncated then ascii", "\xe2\x82z", R"("\xe2\x82z")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong 3-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"highest code point (Cn)", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

// The limit counts input characters, not output bytes. A valid multi-byte sequence counts once and
// so does each invalid byte. The cut comes before escaping, so two tabs count as two characters
// though they become four bytes.
TEST(Quote, QuoteNCutsCharactersBeforeEscaping) {
  const QuoteCase cases[] = {
      {"shorter than limit", "abc", R"("abc")"},
      {"multibyte counts once", "h\xc3\xa9llo", "\"h\xc3\xa9l\""},
      {"invalid byte counts once",
       "\xff\xfe"
       "abc",
       R"("\xff\xfea")"},
      {"escapes do not count", "\t\tabc", R"("\t\ta")"},
      {"astral counts once", "\xf3\xa0\x80\x81xyz", R"("\U000e0001xy")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteN(c.in, 3), c.want) << c.name;
  // A limit of zero leaves only the two quotes.
  EXPECT_EQ(QuoteN("abc", 0), R"("")");

  const std::string long_line(500, 'x');
  EXPECT_EQ(QuoteN(long_line, 120), '"' + std::string(120, 'x') + '"');
  // 150 two-byte characters: the cut falls after 120 characters, 240 bytes.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";
  const std::string want_wide = '"' + wide.substr(0, 240) + '"';
  EXPECT_EQ(QuoteN(wide, 120), want_wide);
}

// The table holds code points from several categories, printable and not, on both sides of the
// first-plane boundary.
TEST(Quote, IsPrintableFollowsCategories) {
  struct {
    char32_t r;
    bool want;
  } cases[] = {
      {U' ', true},    {U'~', true},     {0x1F, false},    {0x7F, false},
      {0x85, false},   {0xA0, false},    {0xA1, true},     {0xAD, false},
      {0xE9, true},    {0x0301, true},   {0x0378, false},  {0x0660, true},
      {0x2028, false}, {0x200B, false},  {0x3000, false},  {0x20AC, true},
      {0xD800, false}, {0xE000, false},  {0xFFFD, true},   {0xFEFF, false},
      {0x1F600, true}, {0x1D173, false}, {0xE0001, false}, {0x10FFFF, false},
      {0x20000, true},
  };
  for (const auto& c : cases) {
    // The failure message prints the code point in hex, so a failing case can be found in the
    // table.
    EXPECT_EQ(IsPrintable(c.r), c.want)
        << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace stormtap
