// The connections answer, written around records stored as JSON, against
// the encoder it replaced (kept below as the reference): the answer encoded
// record by record from the connections each read returned. Generated
// connections cover every kind of text the writer escapes, odd times and
// extreme numbers; stores with segments of many sizes make records straddle
// segment ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/json.h"
#include "store/store.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;

// The record encoder as it was before records were stored encoded.
void ReferenceConn(std::string& out, const Conn& c) {
  out += "{\"ip\":";
  AppendString(out, c.ip);
  out += ",\"time\":";
  AppendTime(out, c.time);
  if (!c.method.empty()) {
    out += ",\"method\":";
    AppendString(out, c.method);
  }
  if (!c.path.empty()) {
    out += ",\"path\":";
    AppendString(out, c.path);
  }
  out += ",\"status\":";
  AppendInt(out, c.status);
  out += ",\"bytes\":";
  AppendInt(out, c.bytes);
  if (!c.ua.empty()) {
    out += ",\"ua\":";
    AppendString(out, c.ua);
  }
  out += '}';
}

// The answer as it was written from the connections a read copied out.
std::string ReferenceDocument(const std::vector<Conn>& conns, uint64_t dropped,
                              uint64_t next, uint64_t pending, bool reset,
                              const Timestamp& server_time) {
  std::string out = "{\"connections\":[";
  bool first = true;
  for (const Conn& c : conns) {
    if (!first) out += ',';
    first = false;
    ReferenceConn(out, c);
  }
  out += "],\"count\":";
  AppendUint(out, conns.size());
  out += ",\"dropped\":";
  AppendUint(out, dropped);
  out += ",\"next\":";
  AppendUint(out, next);
  out += ",\"pending\":";
  AppendUint(out, pending);
  out += ",\"reset\":";
  AppendBool(out, reset);
  out += ",\"server_time\":";
  AppendTime(out, server_time);
  out += '}';
  return out;
}

// Texts made of the pieces the writer treats differently: plain ASCII,
// quotes and backslashes, control bytes, <>&, DEL, U+2028/U+2029, valid
// two- to four-byte characters, and broken or cut sequences.
std::string RandomText(std::mt19937_64& rng, size_t max_bytes) {
  static const char* const kPieces[] = {
      "a",
      "Z",
      "/",
      " ",
      "\"",
      "\\",
      "\n",
      "\t",
      "\x01",
      "\x1f",
      "<",
      ">",
      "&",
      "\x7f",
      "\xc3\xa9",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xf0\x9f\x98\x80",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xff",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "%20",
      "mozilla/5.0 ",
  };
  std::string out;
  const size_t want = rng() % (max_bytes + 1);
  while (out.size() < want) {
    out += kPieces[rng() % std::size(kPieces)];
  }
  // The parser clips at a byte count, which may cut a character in two.
  out.resize(want);
  return out;
}

Conn RandomConn(std::mt19937_64& rng) {
  Conn c;
  c.ip = RandomText(rng, 64);
  c.method = rng() % 4 == 0 ? std::string() : RandomText(rng, 16);
  c.path = rng() % 8 == 0 ? std::string() : RandomText(rng, 256);
  c.ua = rng() % 4 == 0 ? std::string() : RandomText(rng, 200);
  switch (rng() % 4) {
    case 0:
      c.time = Timestamp{};
      break;
    case 1:  // any instant, any offset a log line can carry
      c.time.unix_seconds =
          static_cast<int64_t>(rng() % 400000000000) - 70000000000;
      c.time.nsec = static_cast<int32_t>(rng() % 1000000000);
      c.time.offset = static_cast<int32_t>(rng() % 172801) - 86400;
      break;
    default:  // recent, whole seconds or not
      c.time.unix_seconds = 1749888902 + static_cast<int64_t>(rng() % 100000);
      c.time.nsec = rng() % 2 ? 0 : static_cast<int32_t>(rng() % 1000) * 1000;
      c.time.offset = (static_cast<int32_t>(rng() % 49) - 24) * 1800;
      break;
  }
  c.status = static_cast<int32_t>(rng());
  c.bytes = rng() % 3 == 0 ? static_cast<int64_t>(rng())
                           : static_cast<int64_t>(rng() % 100000);
  return c;
}

TEST(ConnectionsAnswer, ByteForByteAsTheRecordByRecordEncoder) {
  std::mt19937_64 rng(20260611);
  const Timestamp server_time{1749888902, 521240000, 7200};
  for (int round = 0; round < 40; ++round) {
    const int32_t capacity = 1 + static_cast<int32_t>(rng() % 60);
    const size_t segment_bytes =
        round % 4 == 0 ? Store::kSegmentBytes : 1 + rng() % 700;
    SCOPED_TRACE("capacity " + std::to_string(capacity) + ", segments of " +
                 std::to_string(segment_bytes));
    auto store = NewStoreForTest(capacity, 30s, 10, segment_bytes).value();
    std::deque<Conn> model;  // the buffered connections, oldest first
    uint64_t total = 0;
    for (int step = 0; step < 120; ++step) {
      const int adds = static_cast<int>(rng() % 5);
      for (int i = 0; i < adds; ++i) {
        Conn c = RandomConn(rng);
        store->Add(c);
        model.push_back(std::move(c));
        if (model.size() > static_cast<size_t>(capacity)) model.pop_front();
        ++total;
      }
      const int64_t since =
          rng() % 5 == 0 ? -1 : static_cast<int64_t>(rng() % (total + 3));
      const int32_t limit = static_cast<int32_t>(rng() % 4) - 1;

      const ReadResult r = store->Read("", since, limit);
      // What the read must have returned, from the model.
      const uint64_t base = total - model.size();
      uint64_t c = since < 0 ? total : static_cast<uint64_t>(since);
      const bool reset = c > total;
      if (reset) c = total;
      const uint64_t dropped = c < base ? base - c : 0;
      if (c < base) c = base;
      uint64_t n = total - c;
      if (limit > 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(limit));
      const std::vector<Conn> conns(model.begin() + (c - base),
                                    model.begin() + (c - base + n));
      ASSERT_EQ(ConnectionsDocument(r, server_time),
                ReferenceDocument(conns, dropped, c + n, total - c - n, reset,
                                  server_time))
          << "step " << step << " since " << since << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace stormtap
