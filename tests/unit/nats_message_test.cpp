// The message id that lets the stream drop lines published twice, the lines
// gathered into one message and read back from it, the server list of
// -nats, and the -nats options taken together.
#include "bus/nats_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "config/flags.h"
#include "config/values.h"

namespace stormtap {
namespace {

TEST(NatsMessage, FileLinesAreNamedByFileAndOffset) {
  const LinePosition at{2049, 131, 5120};
  // The same line read again, by another run, keeps its id.
  EXPECT_EQ(MessageId("web1", "/var/log/a.log", at, "run1", 7),
            "web1/2049.131/5120");
  EXPECT_EQ(MessageId("web1", "/var/log/a.log", at, "run2", 99),
            "web1/2049.131/5120");
  // Another file, another offset or another machine is another line; the
  // first byte of a file is an offset like any other.
  std::set<std::string> ids;
  for (const auto& [host, dev, ino, offset] : std::initializer_list<
           std::tuple<const char*, uint64_t, uint64_t, int64_t>>{
           {"web1", 2049, 131, 5120},
           {"web1", 2049, 132, 5120},
           {"web1", 2050, 131, 5120},
           {"web1", 2049, 131, 0},
           {"web2", 2049, 131, 5120}}) {
    ids.insert(
        MessageId(host, "a.log", LinePosition{dev, ino, offset}, "r", 1));
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST(NatsMessage, OtherLinesAreNamedByRunAndSequence) {
  const LinePosition none;  // standard input, syslog
  EXPECT_EQ(MessageId("web1", "-", none, "1765", 3), "web1/1765/-/3");
  EXPECT_NE(MessageId("web1", "-", none, "1765", 3),
            MessageId("web1", "-", none, "1766", 3));
  EXPECT_NE(MessageId("web1", "udp://127.0.0.1:514", none, "1765", 3),
            MessageId("web1", "tcp://127.0.0.1:514", none, "1765", 3));
}

// A file's lines as a follower hands them over: each without its
// end-of-line bytes, which follow it in the buffer.
struct FileLines {
  std::string bytes;
  uint64_t ino = 7;
  std::vector<std::pair<std::string_view, LinePosition>> Lines() const {
    std::vector<std::pair<std::string_view, LinePosition>> out;
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t nl = bytes.find('\n', at);
      std::string_view line(bytes.data() + at, nl - at);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.emplace_back(line, LinePosition{1, ino, static_cast<int64_t>(at),
                                          static_cast<int64_t>(nl + 1)});
      at = nl + 1;
    }
    return out;
  }
};

TEST(LineGroup, FileLinesKeepTheirBytesAndCutAtGapsAndBounds) {
  const FileLines file{"a\r\nbb\nccc\n"};
  const auto lines = file.Lines();
  LineGroup g(64, 10);
  for (const auto& [line, at] : lines) {
    ASSERT_TRUE(g.Takes(LineBytes(line, at), "web1", at));
    g.Add(line, "web1", at);
  }
  // The file's bytes as they are, from the first line to the last's end.
  EXPECT_EQ(g.payload(), file.bytes);
  EXPECT_EQ(g.lines(), 3u);
  EXPECT_EQ(g.at().offset, 0);
  EXPECT_EQ(g.at().end, 10);
  EXPECT_EQ(g.host(), "web1");

  // What may not join: a gap, another file, another host, a line past the
  // byte bound; after the line bound, the group is full.
  const LinePosition next{1, 7, 10, 14};
  const std::string_view l4 = "dd\n";
  struct Case {
    const char* what;
    LinePosition at;
    std::string_view host;
    size_t size;
    bool takes;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"next line", next, "web1", 4, true},
           {"gap", {1, 7, 11, 14}, "web1", 3, false},
           {"other file", {1, 8, 10, 14}, "web1", 4, false},
           {"other host", next, "web2", 4, false},
           {"too big", next, "web1", 55, false},
           {"not a file's", {}, "web1", 3, false}}) {
    EXPECT_EQ(g.Takes(c.size, c.host, c.at), c.takes) << c.what;
  }
  g.Clear();
  EXPECT_TRUE(g.empty());
  EXPECT_TRUE(g.Takes(1000, "web2", {}));  // one line, whatever its size

  LineGroup two(1 << 20, 2);
  two.Add(l4.substr(0, 2), "h", {});
  EXPECT_FALSE(two.full());
  two.Add("e", "h", {});
  EXPECT_TRUE(two.full());
  // Lines that are not a file's each end in a line feed.
  EXPECT_EQ(two.payload(), "dd\ne\n");
  EXPECT_LT(two.at().offset, 0);
}

// A message already in the stream under the same name holds lines up to
// its end: the rest starts at a line boundary of this payload.
TEST(LineGroup, RemainderAfterAMessageCutElsewhere) {
  const std::string_view payload = "aa\nbbb\nc\n";  // lines at 100, 103, 107
  struct Case {
    int64_t covered_end;
    size_t rest;
  };
  for (const Case& c : std::initializer_list<Case>{{100, 0},
                                                   {50, 0},
                                                   {103, 3},
                                                   {107, 7},
                                                   {109, 9},
                                                   {500, 9},
                                                   // inside a line: held
                                                   {104, 7}}) {
    EXPECT_EQ(RemainderStart(payload, 100, c.covered_end), c.rest)
        << c.covered_end;
  }
  EXPECT_EQ(ParseOffset("12345"), 12345);
  for (const char* bad : {"", "-1", "12a", "1234567890123456789"})
    EXPECT_FALSE(ParseOffset(bad).has_value()) << bad;
}

TEST(LineGroup, PayloadsSplitIntoLines) {
  struct Case {
    std::string_view payload;
    std::vector<std::string> lines;
    size_t too_long;
  };
  const Case cases[] = {
      {"one bare line", {"one bare line"}, 0},
      {"a\r\nb\n\nc", {"a", "b", "c"}, 0},
      {"\n\r\n", {}, 0},
      {"short\nthis one is too long\nok\n", {"short", "ok"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    const size_t too_long = ForEachLine(
        c.payload, 16, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.lines) << c.payload;
    EXPECT_EQ(too_long, c.too_long) << c.payload;
  }
}

TEST(NatsMessage, ServerUrls) {
  EXPECT_EQ(
      ParseServerUrls(" nats://a:4222 ,tls://b.example, c:1,"),
      (std::vector<std::string>{"nats://a:4222", "tls://b.example", "c:1"}));
  EXPECT_EQ(ParseServerUrls("nats://user:pw@[::1]:4222"),
            std::vector<std::string>{"nats://user:pw@[::1]:4222"});
  for (const char* bad :
       {"", " , ", "http://a:4222", "nats://", "nats://a:0", "nats://a:65536",
        "a:", "nats://a:42x", "[::1", "nats://a b:1"}) {
    EXPECT_FALSE(ParseServerUrls(bad).has_value()) << bad;
  }
  EXPECT_TRUE(AnyTls({"nats://a", "tls://b"}));
  EXPECT_FALSE(AnyTls({"nats://tls", "a:1"}));
}

TEST(NatsMessage, UrlsShownWithoutSecrets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"tls://web:s3cr@t@bus.example:4222", "tls://web:***@bus.example:4222"},
      {"nats://TOKEN@bus:4222", "nats://***@bus:4222"},
      {"user:pw@host:1", "user:***@host:1"},
      {"nats://host:1/path@x", "nats://host:1/path@x"},
      {"nats://:pw@host", "nats://:***@host"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(UrlForDisplay(url), shown);
}

TEST(NatsMessage, StartTime) {
  EXPECT_EQ(StartTimeNanos(1'000'000'000'000, 300'000'000'000),
            700'000'000'000);
  EXPECT_EQ(StartTimeNanos(100, 500), 0);  // never before the epoch
  EXPECT_EQ(StartTimeNanos(100, 0), 100);
}

// The bus options: a hub needs no log; each option that depends on another
// is refused without it, with the message naming both.
TEST(NatsFlags, Options) {
  const FlagsOutcome hub =
      ParseArgs({"-nats", "nats://a:4222, tls://b", "-nats-consume", "LOGS",
                 "-nats-durable", "hub-1", "-nats-since", "5m", "-nats-filter",
                 "logs.madrid.>"});
  ASSERT_FALSE(hub.exit) << hub.err;
  EXPECT_EQ(hub.config.nats,
            (std::vector<std::string>{"nats://a:4222", "tls://b"}));
  EXPECT_EQ(hub.config.nats_consume, "LOGS");
  EXPECT_EQ(hub.config.nats_durable, "hub-1");
  EXPECT_EQ(hub.config.nats_filter, "logs.madrid.>");
  EXPECT_EQ(hub.config.nats_since, std::chrono::minutes(5));

  const FlagsOutcome publisher =
      ParseArgs({"-log", "a.log", "-nats", "127.0.0.1:4222", "-nats-publish",
                 "logs.web1", "-nats-publish-only", "-nats-window", "64"});
  ASSERT_FALSE(publisher.exit) << publisher.err;
  EXPECT_EQ(publisher.config.nats_publish, "logs.web1");
  EXPECT_TRUE(publisher.config.nats_publish_only);
  EXPECT_EQ(publisher.config.nats_window, 64);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-log", "a", "-nats-publish", "s"},
       "error: -nats-publish necesita -nats\n"},
      {{"-nats-consume", "S"}, "error: -nats-consume necesita -nats\n"},
      {{"-log", "a", "-nats-creds", "c"},
       "error: -nats-creds necesita -nats\n"},
      {{"-log", "a", "-nats", "nats://h"},
       "error: -nats necesita -nats-publish o -nats-consume\n"},
      {{"-log", "a", "-nats", "h", "-nats-consume", "S", "-nats-publish-only"},
       "error: -nats-publish-only necesita -nats-publish\n"},
      {{"-log", "a", "-nats", "h", "-nats-publish", "s", "-nats-durable", "d"},
       "error: -nats-filter, -nats-durable y -nats-since necesitan "
       "-nats-consume\n"},
      {{"-nats", "h", "-nats-consume", "S", "-nats-since", "-1s"},
       "error: -nats-since no puede ser negativo\n"},
      {{"-nats", "h", "-nats-consume", "S", "-nats-since", "1m", "-from-start"},
       "error: -nats-since y -from-start se excluyen\n"},
      {{"-log", "a", "-nats", "h", "-nats-publish", "s", "-nats-window", "0"},
       "error: -nats-window debe ser al menos 1\n"},
      {{"-nats", "h", "-nats-consume", "LO.GS"},
       "error: -nats-consume: nombre de stream inválido\n"},
      {{"-nats", "h", "-nats-consume", "S", "-nats-durable", "a/b"},
       "error: -nats-durable: nombre de consumidor inválido\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const FlagsOutcome o = ParseArgs(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err);
  }
  // A server list that is not one is refused as a value.
  const FlagsOutcome bad =
      ParseArgs({"-log", "a", "-nats", "http://h:1", "-nats-publish", "s"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with(
      "invalid value \"http://h:1\" for flag -nats: parse error\n"))
      << bad.err;
}

}  // namespace
}  // namespace stormtap
