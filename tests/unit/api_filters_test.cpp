// The filters of /api/connections as a query gives them, and the public view
// of a record.
#include "api/filters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/public_view.h"
#include "store/record.h"

namespace stormtap {
namespace {

// Runs the raw query text through the HTTP query parser and then the record filter parser, so each
// case goes through the same decoding a real request would.
absl::StatusOr<RecordFilter> Parse(std::string_view raw) {
  return ParseRecordFilter(http::Query::Parse(raw));
}

// Folds success and failure into one string, "ok" or the status message, so both kinds of case fit
// one table of expected texts.
std::string MessageOf(std::string_view raw) {
  const auto f = Parse(raw);
  if (f.ok()) return "ok";
  return std::string(f.status().message());
}

// Each bad value is refused with a message that names its parameter and shows an accepted form: a
// trailing comma, an out-of-range code, a method with a decoded space, a three-letter country
// code, an empty RE2 expression, a prefix length past 32 or 128, and an address followed by a %
// suffix all count as bad.
TEST(ApiFilters, BadValuesNameTheirParameter) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"status=5x", "status inválido (5xx, 4xx,5xx o 404)"},
      {"status=5xx,", "status inválido (5xx, 4xx,5xx o 404)"},
      {"status=1000", "status inválido (5xx, 4xx,5xx o 404)"},
      {"status=x00", "status inválido (5xx, 4xx,5xx o 404)"},
      {"method=GE%20T", "method inválido (GET,POST)"},
      {"method=ABCDEFGHIJKLMNOPQ", "method inválido (GET,POST)"},
      {"host=a,,b", "host inválido (nombres separados por coma)"},
      {"vhost=,", "vhost inválido (nombres separados por coma)"},
      {"cc=ESP", "cc inválido (códigos de país: ES,FR)"},
      {"cc=E1", "cc inválido (códigos de país: ES,FR)"},
      {"path=~(", "path inválido (expresión RE2: missing ): ()"},
      {"path=~", "path inválido (expresión RE2 vacía)"},
      {"ip=203.0.113", "ip inválido (una dirección o un bloque CIDR)"},
      {"ip=203.0.113.0/33", "ip inválido (una dirección o un bloque CIDR)"},
      {"ip=2001:db8::/129", "ip inválido (una dirección o un bloque CIDR)"},
      {"ip=2001:db8::/", "ip inválido (una dirección o un bloque CIDR)"},
      {"ip=fe80::1%25eth0", "ip inválido (una dirección o un bloque CIDR)"},
      {"bot=yes", "bot inválido (0 o 1)"},
      // The first bad parameter in the order of the list is the one named.
      {"bot=2&status=9", "status inválido (5xx, 4xx,5xx o 404)"},
      // Empty values are no filter.
      {"status=&method=&ip=&bot=", "ok"},
      {"status=4XX,200&method=get,Post&cc=es&ip=::ffff:10.0.0.0/104", "ok"},
  };
  // The query is streamed into the failure message so a broken case names itself.
  for (const Case& tc : cases)
    EXPECT_EQ(MessageOf(tc.query), tc.want) << tc.query;
  // The loop runs for i from 0 to 64, 65 times, so once pop_back drops the last comma the query
  // holds 65 status values, and a list that long is refused with the status message.
  std::string many = "status=";
  for (int i = 0; i <= 64; ++i) many += "200,";
  many.pop_back();
  EXPECT_EQ(MessageOf(many), "status inválido (5xx, 4xx,5xx o 404)");
}

// Parsed values come out in the form the store compares: "4xx" becomes the range 400 to 499, a
// single code the range 200 to 200, methods upper case, country codes the number CountryNumber
// gives, and bot=0 false.
TEST(ApiFilters, ValuesAsTheStoreMatchesThem) {
  const RecordFilter f = *Parse(
      "status=4xx,200&method=get&cc=es&ip=203.0.113.77/24,2001:db8::1/"
      "32&path=/api&bot=0");
  ASSERT_EQ(f.statuses.size(), 2u);
  EXPECT_EQ(f.statuses[0].low, 400u);
  EXPECT_EQ(f.statuses[0].high, 499u);
  EXPECT_EQ(f.statuses[1].low, 200u);
  EXPECT_EQ(f.statuses[1].high, 200u);
  EXPECT_EQ(f.methods, std::vector<std::string>{"GET"});
  EXPECT_EQ(f.countries, std::vector<uint16_t>{*CountryNumber("ES")});
  ASSERT_EQ(f.addresses.size(), 2u);
  // An IPv4 block counts in the mapped form; the bits past it are cleared.
  EXPECT_EQ(f.addresses[0].bits, 120);
  EXPECT_EQ(f.addresses[0].bytes[15], 0);
  EXPECT_EQ(f.addresses[0].bytes[14], 113);
  // 2001:db8::1/32 keeps its 32 bits and loses the trailing 1.
  EXPECT_EQ(f.addresses[1].bits, 32);
  EXPECT_EQ(f.addresses[1].bytes[15], 0);
  EXPECT_EQ(f.path_prefix, "/api");
  EXPECT_EQ(f.bot, false);
  // An empty query parses to a filter with nothing set.
  EXPECT_TRUE(Parse("").value().empty());
  // A path value that starts with ~ is compiled as an expression instead of being kept as a
  // prefix.
  EXPECT_NE(Parse("path=~%5E/api/v%5B12%5D").value().path_expression, nullptr);
}

// The stored form of a record is cut down to the members that point at no one: ip, path, user
// agent and host are dropped, while time, method, status, bytes and the extra geo members remain.
TEST(PublicView, KeepsOnlyWhatIdentifiesNoOne) {
  Conn c;
  c.ip = "203.0.113.7";
  c.time = Timestamp{1749888902, 0, 0};
  c.method = "GET";
  // The path holds quotes that spell out an ip member, so the test also checks that path text is
  // never read as JSON structure.
  c.path = "/a\",\"ip\":\"x";
  c.status = 404;
  c.bytes = 12;
  c.ua = "curl/8.5.0";
  c.host = "web1";
  ConnView v = ViewOf(c);
  // The geo object is appended as given; its city holds an escaped quote and a brace, which the
  // public record must copy whole instead of stopping at.
  v.extra_members =
      ",\"geo\":{\"cc\":\"ES\",\"country\":\"Spain\",\"city\":\"A \\\"}\","
      "\"lat\":40.4,\"lon\":-3.7}";
  std::string record;
  // AppendConn writes the stored JSON that AppendPublicRecord then reads back.
  AppendConn(record, v);
  struct Case {
    RecordFacts facts;
    const char* want;
  } cases[] = {
      {{0, UaClass::kScript, ""},
       "{\"time\":\"2025-06-14T08:15:02Z\",\"method\":\"GET\",\"status\":404,"
       "\"bytes\":12,\"geo\":{\"cc\":\"ES\",\"country\":\"Spain\",\"city\":"
       "\"A \\\"}\",\"lat\":40.4,\"lon\":-3.7},\"ua_class\":\"script\"}"},
      {{0, UaClass::kNone, "shop.example.com"},
       "{\"time\":\"2025-06-14T08:15:02Z\",\"method\":\"GET\",\"status\":404,"
       "\"bytes\":12,\"geo\":{\"cc\":\"ES\",\"country\":\"Spain\",\"city\":"
       "\"A "
       "\\\"}\",\"lat\":40.4,\"lon\":-3.7},\"vhost\":\"shop.example.com\"}"},
  };
  for (const Case& tc : cases) {
    std::string out;
    // The facts decide the added members: kScript adds "ua_class":"script", while kNone with a
    // vhost adds the vhost and no ua_class.
    AppendPublicRecord(out, record, tc.facts);
    EXPECT_EQ(out, tc.want);
  }
}

// A read whose records straddle the store's segments: the public records
// written into pages of their own are those written as a string, each the
// public form of its stored record.
TEST(PublicView, WholeReadInPagesOfItsOwn) {
  // Paths grow by 7 bytes per record, so the 40 records vary in size and cross the segment
  // boundaries the comment above speaks of.
  auto store = NewStoreForTest(64, std::chrono::seconds(30), 10, 997).value();
  for (int n = 1; n <= 40; ++n) {
    Conn c;
    c.ip = "203.0.113." + std::to_string(n);
    c.time = Timestamp{1749888902 + n, 0, 0};
    c.method = n % 2 ? "GET" : "POST";
    c.path = "/p/" + std::string(static_cast<size_t>(n) * 7, 'x');
    // The status cycles through 300, 400, 500, 200 as n goes 1, 2, 3, 4; the user agent is empty
    // every third record and the vhost every fourth.
    c.status = 200 + n % 4 * 100;
    c.bytes = n;
    c.ua = n % 3 ? "curl/8.5.0" : "";
    c.vhost = n % 4 ? "shop.example" : "";
    store->Add(c);
  }
  ReadRequest req;
  req.since = 0;
  req.facts = true;
  const ReadResult r = store->Read(req);
  ASSERT_EQ(r.facts.size(), 40u);
  // Read as one text, the stored records are joined by commas, and each fact's size covers one
  // record without its comma.
  const std::string stored = r.records.ToString();
  std::string want;
  size_t at = 0;
  for (const RecordFacts& f : r.facts) {
    if (!want.empty()) want += ',';
    AppendPublicRecord(want, std::string_view(stored).substr(at, f.size), f);
    // Moving by size + 1 steps over the separating comma to the next record's start.
    at += f.size + 1;
  }
  // Neither client addresses nor paths survive into the public text.
  EXPECT_EQ(want.find("203.0.113."), std::string::npos);
  EXPECT_EQ(want.find("/p/"), std::string::npos);

  std::string got = "[";
  // The streaming writer must give the same bytes as the record-by-record build, appended after
  // what the output already holds.
  AppendPublicRecords(got, r);
  EXPECT_EQ(got, "[" + want);
  std::shared_ptr<AnswerBuffers> buffers = AnswerBuffers::Make();
  absl::StatusOr<PublicRecordsBlock> block =
      WritePublicRecordsBlock(r, *buffers);
  ASSERT_TRUE(block.ok()) << block.status();
  EXPECT_EQ(block->records, want);
  // records is a view into the block's own memory, which is at least as large as the text.
  EXPECT_EQ(block->records.data(), block->block.get());
  EXPECT_GE(block->block_bytes, want.size());
}

// A buffer goes back to the pool when its last reference goes and serves
// the next answer that fits; idle ones never hold more than kMaxIdleBytes.
TEST(AnswerBuffers, KeptForTheNextAnswerWithinBounds) {
  // Take hands out buffers of whole steps of kStepBytes and reports the granted size through its
  // second argument; released buffers stay idle as long as the idle total stays within
  // kMaxIdleBytes.
  constexpr size_t kStep = AnswerBuffers::kStepBytes;
  std::shared_ptr<AnswerBuffers> pool = AnswerBuffers::Make();
  size_t size = 0;
  // A 100-byte request is granted one step.
  std::shared_ptr<char[]> a = pool->Take(100, &size).value();
  EXPECT_EQ(size, kStep);
  a[99] = 'x';
  char* const first = a.get();
  a.reset();
  EXPECT_EQ(pool->idle_bytes(), kStep);
  // 5000 bytes fit in the idle one-step buffer, so the same memory comes back and the pool is left
  // with no idle buffer.
  std::shared_ptr<char[]> again = pool->Take(5000, &size).value();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pool->idle_count(), 0u);
  // Larger than any idle one: a new buffer.
  std::shared_ptr<char[]> larger = pool->Take(kStep + 1, &size).value();
  EXPECT_EQ(size, 2 * kStep);
  std::shared_ptr<char[]> most =
      pool->Take(AnswerBuffers::kMaxIdleBytes - 3 * kStep, &size).value();
  // A request that is already a whole number of steps still gets one step more: kMaxIdleBytes - 3
  // * kStep is granted as kMaxIdleBytes - 2 * kStep.
  EXPECT_EQ(size, AnswerBuffers::kMaxIdleBytes - 2 * kStep);
  most.reset();
  larger.reset();
  again.reset();  // past the bound: let go
  // Returning most (kMaxIdleBytes - 2 * kStep) and then larger (2 * kStep) fills the idle total to
  // exactly kMaxIdleBytes, so again's one step would pass it and is freed instead.
  EXPECT_EQ(pool->idle_count(), 2u);
  EXPECT_EQ(pool->idle_bytes(), AnswerBuffers::kMaxIdleBytes);
  // The smallest that fits is taken.
  std::shared_ptr<char[]> fits = pool->Take(kStep, &size).value();
  // Of the two idle buffers, the 2 * kStep one is the smallest that holds kStep bytes.
  EXPECT_EQ(size, 2 * kStep);
  // The pool outlives a buffer handed out.
  pool.reset();
  // Writing after pool.reset() checks that a handed-out buffer keeps its memory and can still be
  // released once the pool is gone.
  fits[0] = 'y';
  fits.reset();
}

}  // namespace
}  // namespace stormtap
