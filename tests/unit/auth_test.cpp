/*
 * Exercises the token side of the HTTP layer: ParseTokenFile turns NAME ROLE SECRET lines into
 * readers holding a SHA-256 digest, MatchToken finds the reader for a presented token, BearerToken
 * pulls the token out of an Authorization value, and NeedsToken says which targets are guarded.
 * AccessGate is built from the parsed readers and, for each request, either returns the reader's
 * role or writes a 401 or 429 answer itself. It counts failures per address and makes an address
 * wait after a few of them. The gate tests run on a clock the fixture sets, so waits are checked
 * without sleeping.
 */
#include "http/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stormtap::http {
namespace {

using namespace std::chrono_literals;

// Lower-case hex of a digest, two digits per byte, high nibble first.
std::string Hex(const TokenDigest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The digest of "abc" is a widely published SHA-256 value, so this pins Sha256 to the standard.
TEST(TokenFile, Sha256OfAKnownText) {
  EXPECT_EQ(Hex(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Fields may be split by any run of spaces or tabs, a # starts a trailing comment, a line may end
// in CRLF or have no line feed at all, and blank or comment-only lines are skipped.
TEST(TokenFile, ReadsReadersCommentsAndBlanks) {
  const std::string text =
      "# who may look\n"
      "\n"
      "wall\tfull   0123456789abcdef0123   # the office screen\r\n"
      "  kiosk public sha256:" +
      Hex(Sha256("publictoken-123456")) +
      "\n"
      "bot full sha256:" +
      std::string(64, 'A') + "";  // no final line feed; upper-case hex
  absl::StatusOr<std::vector<TokenReader>> r = ParseTokenFile(text);
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "wall");
  EXPECT_EQ((*r)[0].role, Role::kFull);
  // A plain secret is stored as its digest.
  EXPECT_EQ((*r)[0].digest, Sha256("0123456789abcdef0123"));
  EXPECT_EQ((*r)[1].name, "kiosk");
  EXPECT_EQ((*r)[1].role, Role::kPublic);
  EXPECT_EQ((*r)[1].digest, Sha256("publictoken-123456"));
  // A sha256: value is taken as the digest itself, and upper-case hex reads the same as lower
  // case.
  EXPECT_EQ(Hex((*r)[2].digest), std::string(64, 'a'));
}

// Errors carry the line number counted from 1, blank and comment lines included: two or four
// fields, a role other than exactly full or public, a secret under 16 characters, a sha256: value
// not of exactly 64 hex digits, or a name used twice, which also names the earlier line.
TEST(TokenFile, RefusesWithTheLineAtFault) {
  const std::string good = "a full 0123456789abcdef\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "ningún lector (NOMBRE ROL SECRETO)"},
      {"# only a comment\n\n", "ningún lector (NOMBRE ROL SECRETO)"},
      {good + "b full\n",
       "línea 2: se esperaban tres campos: NOMBRE ROL SECRETO"},
      {good + "b full x y\n",
       "línea 2: se esperaban tres campos: NOMBRE ROL SECRETO"},
      {"\n\nb admin 0123456789abcdef\n",
       "línea 3: rol desconocido \"admin\" (full o public)"},
      {"b Full 0123456789abcdef\n",
       "línea 1: rol desconocido \"Full\" (full o public)"},
      {"b full short\n",
       "línea 1: token demasiado corto (al menos 16 caracteres)"},
      {"b full sha256:abc\n",
       "línea 1: sha256: necesita 64 cifras hexadecimales"},
      {"b full sha256:" + std::string(63, 'a') + "g\n",
       "línea 1: sha256: necesita 64 cifras hexadecimales"},
      {"b full sha256:" + std::string(66, 'a') + "\n",
       "línea 1: sha256: necesita 64 cifras hexadecimales"},
      {good + "# c\na public fedcba9876543210\n",
       "línea 3: el nombre \"a\" ya está en la línea 1"},
  };
  // Every case must fail, a text with no readers at all included.
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<TokenReader>> r = ParseTokenFile(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.error) << c.text;
  }
}

// Only the exact token, case included, matches; a prefix, one byte more, the sha256: form written
// in the file and the empty string match no reader.
TEST(TokenFile, MatchesTheWholeTokenOnly) {
  const std::vector<TokenReader> readers =
      ParseTokenFile(
          "a full 0123456789abcdef\n"
          "b public sha256:" +
          Hex(Sha256("fedcba9876543210")) + "\n")
          .value();
  struct Case {
    std::string token;
    const char* name;  // null: no reader
  } cases[] = {
      {"0123456789abcdef", "a"},
      {"fedcba9876543210", "b"},
      {"0123456789abcde", nullptr},                            // a prefix
      {"0123456789abcdef0", nullptr},                          // one byte more
      {"0123456789ABCDEF", nullptr},                           // case matters
      {"sha256:" + Hex(Sha256("fedcba9876543210")), nullptr},  // not a token
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const TokenReader* r = MatchToken(readers, c.token);
    if (c.name == nullptr) {
      EXPECT_EQ(r, nullptr) << c.token;
    } else {
      ASSERT_NE(r, nullptr) << c.token;
      EXPECT_EQ(r->name, c.name);
    }
  }
}

// The scheme is matched without regard to case and may be followed by tabs or several spaces;
// trailing blanks are trimmed, while a missing token, a missing gap, another scheme or a token
// with an inner space give no token.
TEST(TokenFile, BearerValues) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},        {"bearer abc", "abc"},
      {"BEARER\tabc  ", "abc"},     {"Bearer   abc", "abc"},
      {"Bearer", std::nullopt},     {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},  {"Basic YWJjOmRlZg==", std::nullopt},
      {"Bearer a b", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> t = BearerToken(c.value);
    EXPECT_EQ(t ? std::optional<std::string>(std::string(*t)) : std::nullopt,
              c.token)
        << c.value;
  }
}

// Targets are judged after percent decoding and dot segments, as the router reads them; /api and
// /metrics are guarded as whole segments, so /apix and /metricsx are not, nor are the health and
// static pages.
TEST(TokenFile, PathsThatNeedAToken) {
  struct Case {
    const char* target;
    bool needs;
  } cases[] = {
      {"/api/connections?since=0", true},
      {"/api/stats", true},
      {"/api", true},
      {"/api/", true},
      {"/%61pi/stats", true},  // read as the router reads it
      {"/x/../api/stats", true},
      {"/metrics", true},
      {"/metrics?x", true},
      {"/healthz", false},
      {"/readyz", false},
      {"/", false},
      {"/index.html", false},
      {"/apix", false},
      {"/metricsx", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NeedsToken(c.target), c.needs) << c.target;
}

// A gate on a clock the test moves.
struct GateFixture {
  // The gate reads time only through o.now, so moving this field moves the gate's clock.
  AccessGate::Clock::time_point now{};
  std::unique_ptr<AccessGate> gate;
  AccessGate::Address peer{};
  // Two free failures, then waits that start at 1 second and double up to 4; o.now captures this,
  // so the clock is always the field of this fixture.
  explicit GateFixture(size_t max_addresses = 4096) {
    AccessGate::Options o;
    o.free_failures = 2;
    o.first_wait = 1s;
    o.max_wait = 4s;
    o.max_addresses = max_addresses;
    o.now = [this] { return now; };
    gate = std::make_unique<AccessGate>(
        ParseTokenFile("a full 0123456789abcdef\nb public fedcba9876543210\n")
            .value(),
        o);
    // The default peer is the address whose bytes are all zero but the last, which is 1.
    peer[15] = 1;
  }
  // The status of one request with this Authorization value (empty: none),
  // and its Retry-After or WWW-Authenticate.
  std::pair<int, std::string> Ask(const std::string& authorization,
                                  const AccessGate::Address& from) {
    Request req{bhttp::verb::get, "/api/stats", 11};
    if (!authorization.empty())
      req.set(bhttp::field::authorization, authorization);
    Response res;
    const std::optional<Role> role = gate->Admit(req, from, res);
    // A full reader is reported as 200 and a public one as 201, so one pair covers both kinds of
    // admission and the refusals.
    if (role) return {*role == Role::kFull ? 200 : 201, ""};
    // The gate writes its refusal into res: a 429 carries Retry-After, any other refusal
    // WWW-Authenticate.
    const auto field =
        res.find(res.result_int() == 429 ? bhttp::field::retry_after
                                         : bhttp::field::www_authenticate);
    return {res.result_int(),
            field == res.end() ? "" : std::string(field->value())};
  }
  std::pair<int, std::string> Ask(const std::string& authorization) {
    return Ask(authorization, peer);
  }
};

// A request without Authorization gets the bare challenge and is not counted, while a wrong token
// adds error="invalid_token" and counts as one failure.
TEST(AccessGate, AdmitsRolesAndAnswersFailures) {
  GateFixture f;
  EXPECT_EQ(f.Ask("Bearer 0123456789abcdef").first, 200);
  EXPECT_EQ(f.Ask("Bearer fedcba9876543210").first, 201);
  EXPECT_EQ(f.Ask(""),
            std::make_pair(401, std::string("Bearer realm=\"stormtap\"")));
  EXPECT_EQ(f.Ask("Bearer wrong-token-000000"),
            std::make_pair(401, std::string("Bearer realm=\"stormtap\", "
                                            "error=\"invalid_token\"")));
  EXPECT_EQ(f.gate->failures(), 1u);  // a missing token is no attempt
}

// Failures one and two are free; the third is still answered 401 but starts a 1-second wait,
// during which even the right token gets 429 with Retry-After 1, while another address is
// admitted.
TEST(AccessGate, SlowsAnAddressAfterAFewFailures) {
  GateFixture f;
  AccessGate::Address other{};
  other[15] = 2;
  EXPECT_EQ(f.Ask("Bearer x").first, 401);
  EXPECT_EQ(f.Ask("Bearer x").first, 401);
  EXPECT_EQ(f.Ask("Bearer x").first, 401);  // the third: slowed from now
  EXPECT_EQ(f.Ask("Bearer 0123456789abcdef"),
            std::make_pair(429, std::string("1")));  // even the right one
  EXPECT_EQ(f.Ask("Bearer 0123456789abcdef", other).first, 200);
  f.now += 1s;
  EXPECT_EQ(f.Ask("Bearer x").first, 401);  // the wait doubles
  // One second later a new failure doubles the wait to 2 seconds.
  EXPECT_EQ(f.Ask("Bearer x"), std::make_pair(429, std::string("2")));
  f.now += 2s;
  EXPECT_EQ(f.Ask("Bearer x").first, 401);
  // Failures at 3 and 7 seconds double the wait to 4 and then to 8, which the 4-second cap holds
  // at 4.
  f.now += 4s;
  EXPECT_EQ(f.Ask("Bearer x").first, 401);
  EXPECT_EQ(f.Ask("Bearer x"), std::make_pair(429, std::string("4")));  // cap
  f.now += 4s;
  // Once the wait has run out a success clears the address, which gets its two free failures
  // again.
  EXPECT_EQ(f.Ask("Bearer 0123456789abcdef").first, 200);  // starts over
  EXPECT_EQ(f.Ask("Bearer x").first, 401);
  EXPECT_EQ(f.Ask("Bearer x").first, 401);
  // slowed counts the three 429 answers above.
  EXPECT_EQ(f.gate->slowed(), 3u);
}

// With room for four addresses, 30 addresses fail twice each, 1 ms apart, so the earliest ones are
// pushed out.
TEST(AccessGate, RemembersABoundedNumberOfAddresses) {
  GateFixture f(/*max_addresses=*/4);
  // Two failures each from many addresses: the table forgets the oldest.
  for (unsigned char i = 10; i < 40; ++i) {
    AccessGate::Address a{};
    a[15] = i;
    f.Ask("Bearer x", a);
    f.Ask("Bearer x", a);
    f.now += 1ms;
  }
  // The newest address is still remembered: its third failure slows it.
  AccessGate::Address last{};
  last[15] = 39;
  // Address 39 still holds its two failures, so its third (401) starts a wait and the next request
  // gets 429.
  EXPECT_EQ(f.Ask("Bearer x", last).first, 401);
  EXPECT_EQ(f.Ask("Bearer x", last).first, 429);
  // The first was forgotten: it has two free failures again.
  AccessGate::Address first{};
  first[15] = 10;
  EXPECT_EQ(f.Ask("Bearer x", first).first, 401);
  EXPECT_EQ(f.Ask("Bearer x", first).first, 401);
  // Address 10 was forgotten, so after two fresh free failures the right token is still admitted.
  EXPECT_EQ(f.Ask("Bearer 0123456789abcdef", first).first, 200);
}

}  // namespace
}  // namespace stormtap::http
