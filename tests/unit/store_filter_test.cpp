// Filtered reads of the store, held to an oracle that decides from the
// connections themselves, not from the attributes the store keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "record_run.h"
#include "store/filter.h"
#include "store/record.h"
#include "store/store.h"
#include "store/ua_class.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;

// One generated connection, plus the country code that AddMade attaches as a geo member.
struct Made {
  Conn conn;
  std::string cc;  // "" when not located
};

// Each field is drawn independently from these tables; empty entries and the unparseable "-"
// address let filters meet missing values.
const char* const kUas[] = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "curl/8.5.0",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "",
};
const char* const kIps[] = {"203.0.113.7", "203.0.113.200", "198.51.100.1",
                            "2001:db8::1", "2001:db8:1::9", "-"};
const char* const kPaths[] = {"/",       "/api/users",   "/api/orders/7",
                              "/shop/x", "/caf\xc3\xa9", "/q?a=\"b\"\\c",
                              ""};
const char* const kMethods[] = {"GET", "POST", "HEAD", ""};
const char* const kHosts[] = {"", "web1", "web2"};
const char* const kVhosts[] = {"", "shop.example.com", "api.example.com"};
const char* const kCcs[] = {"", "ES", "FR"};
const int kStatuses[] = {200, 204, 301, 404, 500, 503};

// The n-th connection, drawn from the tables; bytes carries n.
Made MakeConn(uint64_t n, std::mt19937& rng) {
  auto pick = [&rng](const auto& table) {
    // The random draw is taken modulo the entry count; sizeof gives that count because table binds
    // to the array itself, not a pointer.
    return table[rng() % (sizeof(table) / sizeof(table[0]))];
  };
  Made m;
  m.conn.ip = pick(kIps);
  // The seconds advance with n, so the times are distinct and increasing.
  m.conn.time = Timestamp{1749888902 + static_cast<int64_t>(n), 0, 0};
  m.conn.method = pick(kMethods);
  m.conn.path = pick(kPaths);
  m.conn.status = pick(kStatuses);
  // SeqsOf and the facts test find made[n - 1] again from this field.
  m.conn.bytes = static_cast<int64_t>(n);
  m.conn.ua = pick(kUas);
  m.conn.host = pick(kHosts);
  m.conn.vhost = pick(kVhosts);
  m.cc = pick(kCcs);
  return m;
}

// The country reaches the store only as an extra geo member in the encoded record; an empty cc
// adds none, so that connection is unlocated.
void AddMade(Store& s, const Made& m) {
  ConnView v = ViewOf(m.conn);
  std::string geo;
  if (!m.cc.empty()) geo = ",\"geo\":{\"cc\":\"" + m.cc + "\"}";
  v.extra_members = geo;
  s.Add(v);
}

// The oracle: one connection against a filter given as plain values.
struct Want {
  // Inclusive status ranges, where a status passes if any range holds it; empty lists and unset
  // optionals impose nothing.
  std::vector<std::pair<int, int>> statuses;
  std::vector<std::string> methods, hosts, vhosts, ccs;
  std::optional<std::string> prefix;
  std::optional<std::string> contains;  // the expression is this literal
  std::vector<std::pair<std::string, int>> blocks;  // address text, bits
  std::optional<bool> bot;
};

// Compares the first bits bits of both addresses, most significant bit of each byte first; if
// either fails to parse there is no match, so "-" is in no block. With bits 120, bytes 0 to 14 are
// compared whole.
bool InBlockOracle(const std::string& ip, const std::string& block, int bits) {
  const auto a = ParseIpAddress(ip);
  const auto b = ParseIpAddress(block);
  if (!a || !b) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((a->bytes[byte] & mask) != (b->bytes[byte] & mask)) return false;
  }
  return true;
}

template <typename T>
bool Among(const std::vector<T>& list, const T& v) {
  // An empty list accepts every value; otherwise the value must equal one entry exactly.
  return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
}

bool Passes(const Made& m, const Want& w) {
  const Conn& c = m.conn;
  if (!w.statuses.empty() &&
      std::none_of(w.statuses.begin(), w.statuses.end(), [&](auto r) {
        return c.status >= r.first && c.status <= r.second;
      }))
    return false;
  if (!Among(w.methods, c.method) || !Among(w.hosts, c.host) ||
      !Among(w.vhosts, c.vhost) || !Among(w.ccs, m.cc))
    return false;
  // rfind from position 0 can only match at the start, so this is a starts-with test.
  if (w.prefix && c.path.rfind(*w.prefix, 0) != 0) return false;
  if (w.contains && c.path.find(*w.contains) == std::string::npos) return false;
  if (!w.blocks.empty() &&
      std::none_of(w.blocks.begin(), w.blocks.end(), [&](const auto& b) {
        return InBlockOracle(c.ip, b.first, b.second);
      }))
    return false;
  if (w.bot) {
    // The oracle counts only the Googlebot and curl agents of kUas as automated; the browser agent
    // and the empty one are not.
    const bool automated = c.ua.find("Googlebot") != std::string::npos ||
                           c.ua.rfind("curl", 0) == 0;
    if (automated != *w.bot) return false;
  }
  return true;
}

// Translates the plain Want into the store's RecordFilter, one field to one field.
RecordFilter FilterOf(const Want& w) {
  RecordFilter f;
  for (auto [lo, hi] : w.statuses)
    f.statuses.push_back(
        {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)});
  f.methods = w.methods;
  f.hosts = w.hosts;
  f.vhosts = w.vhosts;
  // Dereferenced unchecked, so every country a case names must be one that CountryNumber knows.
  for (const std::string& cc : w.ccs) f.countries.push_back(*CountryNumber(cc));
  f.path_prefix = w.prefix;
  if (w.contains) {
    // QuoteMeta escapes the literal, so the expression matches exactly that substring, as the
    // oracle's find does.
    f.path_expression =
        std::make_shared<const re2::RE2>(re2::RE2::QuoteMeta(*w.contains));
  }
  for (const auto& [text, bits] : w.blocks) {
    AddressBlock b;
    b.bytes = ParseIpAddress(text)->bytes;
    b.bits = bits;
    f.addresses.push_back(b);
  }
  f.bot = w.bot;
  return f;
}

std::vector<uint64_t> SeqsOf(const ReadResult& r) {
  std::vector<uint64_t> out;
  for (const std::string& rec : SplitRecords(r.records.ToString())) {
    // The sequence is the number that follows the 8 characters of "bytes": in each record.
    const size_t at = rec.find("\"bytes\":");
    out.push_back(std::stoull(rec.substr(at + 8)));
  }
  EXPECT_EQ(out.size(), r.count);
  return out;
}

// Built once on the heap and never freed, so both tests go over the same cases. IPv4 blocks are
// written as 96 plus their prefix length: /24 is 120 bits and a single address is 128.
const std::vector<std::pair<const char*, Want>>& Table() {
  static const auto* table = new std::vector<std::pair<const char*, Want>>{
      {"5xx", {.statuses = {{500, 599}}}},
      {"4xx,5xx", {.statuses = {{400, 499}, {500, 599}}}},
      {"404", {.statuses = {{404, 404}}}},
      {"GET,POST", {.methods = {"GET", "POST"}}},
      {"no such method", {.methods = {"PATCH"}}},
      {"host", {.hosts = {"web2"}}},
      {"vhost", {.vhosts = {"shop.example.com"}}},
      {"cc", {.ccs = {"FR", "ES"}}},
      {"prefix", {.prefix = "/api/"}},
      {"escaped prefix", {.prefix = "/q?a=\"b\"\\"}},
      {"non-ASCII prefix", {.prefix = "/caf\xc3\xa9"}},
      {"expression", {.contains = "orders"}},
      {"IPv4 /24", {.blocks = {{"203.0.113.0", 120}}}},
      {"IPv4 address", {.blocks = {{"198.51.100.1", 128}}}},
      {"IPv6 /48", {.blocks = {{"2001:db8:1::", 48}}}},
      {"IPv6 /32 or IPv4",
       {.blocks = {{"2001:db8::", 32}, {"198.51.100.1", 128}}}},
      {"bot", {.bot = true}},
      {"not bot", {.bot = false}},
      {"all at once",
       {.statuses = {{200, 299}, {500, 599}},
        .methods = {"GET"},
        .vhosts = {"shop.example.com", "api.example.com"},
        .prefix = "/",
        .bot = false}},
  };
  return *table;
}

TEST(StoreFilter, AgreesWithTheOracleOverWholeReads) {
  // Small segments, so that records straddle them.
  auto s = NewStoreForTest(400, 30s, 10, 997).value();
  std::mt19937 rng(7);
  std::vector<Made> made;
  for (uint64_t n = 1; n <= 1000; ++n) {
    made.push_back(MakeConn(n, rng));
    AddMade(*s, made.back());
  }
  for (const auto& [name, want] : Table()) {
    SCOPED_TRACE(name);
    const RecordFilter f = FilterOf(want);
    ReadRequest req;
    req.since = 0;
    req.filter = &f;
    const ReadResult r = s->Read(req);
    std::vector<uint64_t> expected;
    for (uint64_t n = 601; n <= 1000; ++n)
      if (Passes(made[n - 1], want)) expected.push_back(n);
    EXPECT_EQ(SeqsOf(r), expected);
    EXPECT_EQ(r.dropped, 600u);
    EXPECT_EQ(r.next, 1000u);
    // No limit is set, so nothing is left pending after the newest record.
    EXPECT_EQ(r.pending, 0u);
    // Each record handed out is the stored one, byte for byte.
    const std::vector<std::string> records = SplitRecords(r.records.ToString());
    for (size_t i = 0; i < records.size(); ++i) {
      std::string json;
      // Re-encodes the expected connection with the same geo member AddMade used, so the
      // comparison covers that member too.
      ConnView v = ViewOf(made[expected[i] - 1].conn);
      std::string geo;
      if (!made[expected[i] - 1].cc.empty())
        geo = ",\"geo\":{\"cc\":\"" + made[expected[i] - 1].cc + "\"}";
      v.extra_members = geo;
      AppendConn(json, v);
      EXPECT_EQ(records[i], json);
    }
  }
}

TEST(StoreFilter, NamedReadersMissAndRepeatNothingAcrossWrapsAndDrops) {
  for (const auto& [name, want] : Table()) {
    SCOPED_TRACE(name);
    // A fresh store and generator for each case, so every filter sees the same stream of
    // connections.
    auto s = NewStoreForTest(64, 30s, 10, 1009).value();
    std::mt19937 rng(11);
    std::vector<Made> made;
    const RecordFilter f = FilterOf(want);
    uint64_t cursor = 0;  // where the reader stands, as the store tells it
    uint64_t lost = 0;
    std::set<uint64_t> seen;
    for (int round = 0; round < 60; ++round) {
      // Between reads: a few records, sometimes more than the capacity
      // (the oldest are overwritten), sometimes a guard drop.
      const int adds = static_cast<int>(rng() % (round % 7 == 3 ? 150 : 40));
      for (int i = 0; i < adds; ++i) {
        made.push_back(MakeConn(made.size() + 1, rng));
        AddMade(*s, made.back());
      }
      if (round % 5 == 4) s->DropOldest(0.3);
      ReadRequest req;
      req.client = "wall";
      req.limit = static_cast<int32_t>(rng() % 6);  // 0: no limit
      req.filter = &f;
      // Only the first read gives a cursor; later reads resume from the position the store keeps
      // for "wall".
      if (round == 0) req.since = 0;
      const ReadResult r = s->Read(req);
      // The records lost are those just after the cursor; what follows up to
      // `next` was read, and exactly the ones that pass are handed out.
      std::vector<uint64_t> expected;
      // Records from cursor + 1 to cursor + dropped were lost. For example, cursor 10, dropped 5
      // and next 30 expect the passing records among 16 to 30.
      for (uint64_t n = cursor + r.dropped + 1; n <= r.next; ++n)
        if (Passes(made[n - 1], want)) expected.push_back(n);
      const std::vector<uint64_t> got = SeqsOf(r);
      EXPECT_EQ(got, expected) << "round " << round;
      // One set across all rounds catches any record that is handed out twice.
      for (const uint64_t n : got) EXPECT_TRUE(seen.insert(n).second) << n;
      if (req.limit > 0 && r.count < static_cast<uint64_t>(req.limit)) {
        EXPECT_EQ(r.next, made.size());  // short of the limit: read to the end
      }
      if (!got.empty() && req.limit > 0 &&
          r.count == static_cast<uint64_t>(req.limit)) {
        EXPECT_EQ(r.next, got.back());  // stops right after the limit-th
      }
      lost += r.dropped;
      cursor = r.next;
    }
    // The rounds did wrap and drop under the reader.
    EXPECT_GT(lost, 0u);
  }
}

TEST(StoreFilter, FactsFollowTheRecords) {
  // Capacity 10 with 25 adds leaves records 16 to 25; they are read once without a filter and once
  // keeping statuses 200 to 399.
  auto s = NewStoreForTest(10, 30s, 10, 997).value();
  std::mt19937 rng(3);
  std::vector<Made> made;
  for (uint64_t n = 1; n <= 25; ++n) {
    made.push_back(MakeConn(n, rng));
    AddMade(*s, made.back());
  }
  const RecordFilter f = FilterOf({.statuses = {{200, 399}}});
  for (const RecordFilter* filter :
       {static_cast<const RecordFilter*>(nullptr), &f}) {
    ReadRequest req;
    req.since = 0;
    req.filter = filter;
    req.facts = true;
    const ReadResult r = s->Read(req);
    const std::vector<std::string> records = SplitRecords(r.records.ToString());
    // The read gives one fact per returned record, in the same order, so the i-th fact describes
    // the i-th record.
    ASSERT_EQ(r.facts.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const size_t at = records[i].find("\"bytes\":");
      const Made& m = made[std::stoull(records[i].substr(at + 8)) - 1];
      EXPECT_EQ(r.facts[i].size, records[i].size());
      EXPECT_EQ(r.facts[i].vhost, m.conn.vhost);
      EXPECT_EQ(r.facts[i].ua_class, ClassifyUserAgent(m.conn.ua));
    }
  }
}

TEST(StoreFilter, NameTablesAreBounded) {
  // The bound is 2: the empty name takes id 0, the next two names take 1 and 2, and a repeated
  // name gets its old id back.
  NameIds ids(2);
  EXPECT_EQ(ids.Intern(""), 0u);
  EXPECT_EQ(ids.Intern("a"), 1u);
  EXPECT_EQ(ids.Intern("b"), 2u);
  EXPECT_EQ(ids.Intern("a"), 1u);
  // Past the bound every new name shares one id that no name finds.
  EXPECT_EQ(ids.Intern("c"), 3u);
  EXPECT_EQ(ids.Intern("d"), 3u);
  EXPECT_FALSE(ids.Find("c").has_value());
  EXPECT_EQ(ids.NameOf(2), "b");
  EXPECT_EQ(ids.NameOf(3), "");
  // Names past the bound are not stored, so the memory count stays the same after interning "e".
  const uint64_t bytes = ids.MemoryBytes();
  ids.Intern("e");
  EXPECT_EQ(ids.MemoryBytes(), bytes);
}

}  // namespace
}  // namespace stormtap
