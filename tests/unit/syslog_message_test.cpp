/*
 * Checks the syslog parser and the stream framer that feeds it. ParseSyslogMessage turns one frame
 * into an optional host and message, for both the BSD-style and the structured header, and yields
 * nothing for bad input. SyslogFramer cuts a byte stream into frames, by a decimal length or by
 * line feeds, and reports each frame, over-long frame and cut-short end through a callback. Frames
 * records those events as strings, and Splits replays each stream under every chunking so the
 * result cannot depend on where reads fall. The last tests chain framer output into the parser and
 * check the counters a listener reads.
 */
#include "ingest/syslog_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace stormtap {
namespace {

using namespace std::string_literals;

// A sample access-log line used as message text; its brackets, quotes and spaces must come back
// untouched from every header form.
const std::string kLine =
    R"(203.0.113.7 - - [14/Jun/2025:10:15:02 +0200] "GET /a HTTP/1.1" 200 5120 "-" "curl/8.5.0")";

// One parser case; host and message are compared only when ok is true, so bad-input rows leave
// them empty.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  std::string host;
  std::string message;
};

TEST(ParseSyslogMessage, Cases) {
  // Worked example for the first row: PRI 190, the BSD time "Jun 14 10:15:02", host "web1" and the
  // tag "nginx:" are consumed, and everything after the tag's following space is the message, here
  // kLine itself.
  const std::vector<ParseCase> cases = {
      // The BSD form.
      {"nginx", "<190>Jun 14 10:15:02 web1 nginx: " + kLine, true, "web1",
       kLine},
      {"day padded with a space", "<190>Jun  4 10:15:02 web1 nginx: x", true,
       "web1", "x"},
      {"day padded with a zero", "<190>Jun 04 10:15:02 web1 nginx: x", true,
       "web1", "x"},
      {"nginx nohostname: the word after the time is the tag",
       "<190>Jun 14 10:15:02 nginx: x y", true, "", "x y"},
      {"tag with a process id", "<13>Jun 14 10:15:02 web1 app[42]: x", true,
       "web1", "x"},
      {"no tag", "<13>Jun 14 10:15:02 web1 " + kLine, true, "web1", kLine},
      {"tag without text", "<13>Jun 14 10:15:02 web1 nginx:", true, "web1", ""},
      {"RFC 3339 time (rsyslog's forward format)",
       "<13>2025-06-14T10:15:02.123456+02:00 web2 nginx: x", true, "web2", "x"},
      {"IPv6 host", "<13>Jun 14 10:15:02 2001:db8::1 nginx: x", true,
       "2001:db8::1", "x"},
      {"no time: all of it is the message", "<13>" + kLine, true, "", kLine},
      {"bad month: no time, no host", "<13>Foo 14 10:15:02 web1 nginx: x", true,
       "", "Foo 14 10:15:02 web1 nginx: x"},
      {"trailing CR LF and leading spaces go",
       "<13>Jun 14 10:15:02 h t:   x\r\n", true, "h", "x"},
      {"host too long is read as message",
       "<13>Jun 14 10:15:02 " + std::string(256, 'h') + " x", true, "",
       std::string(256, 'h') + " x"},
      {"PRI 0", "<0>x", true, "", "x"},
      {"PRI 191", "<191>x", true, "", "x"},
      {"empty after PRI", "<13>", true, "", ""},
      // The structured form.
      {"rsyslog protocol-23 with its leading space and line feed",
       "<190>1 2025-06-14T10:15:02.123+02:00 web1 nginx - - -  " + kLine + "\n",
       true, "web1", kLine},
      {"RFC 5424 example with structured data and a BOM",
       "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
       "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" "
       "eventID=\"1011\"] \xEF\xBB\xBF"
       "An application event",
       true, "mymachine.example.com", "An application event"},
      {"escaped bracket and quote in a value, two elements",
       R"(<13>1 - h a p m [x@1 k="a\]b\"c"][y@1 k="]"] msg)", true, "h", "msg"},
      {"nil host and nothing else", "<13>1 - - - - - -", true, "", ""},
      {"no message", "<13>1 2025-06-14T10:15:02Z h a p m -", true, "h", ""},
      {"host of 255 bytes", "<13>1 - " + std::string(255, 'h') + " a p m - x",
       true, std::string(255, 'h'), "x"},
      // Bad input.
      {"empty", "", false, "", ""},
      {"missing PRI", kLine, false, "", ""},
      {"missing PRI, BSD header", "Jun 14 10:15:02 web1 nginx: x", false, "",
       ""},
      {"empty PRI", "<>x", false, "", ""},
      {"PRI of four digits", "<1234>x", false, "", ""},
      {"PRI above 191", "<192>x", false, "", ""},
      {"PRI not closed", "<13", false, "", ""},
      {"PRI with a letter", "<1a>x", false, "", ""},
      {"NUL in the message", "<13>Jun 14 10:15:02 h t: a\0b"s, false, "", ""},
      {"NUL in the header", "<1\0>x"s, false, "", ""},
      {"structured header cut short", "<13>1 2025-06-14T10:15:02Z host app",
       false, "", ""},
      {"structured data not closed", R"(<13>1 - h a p m [x@1 k="]" msg)", false,
       "", ""},
      {"structured data not followed by a space", "<13>1 - h a p m -x", false,
       "", ""},
      {"structured data missing", "<13>1 - h a p m ", false, "", ""},
      {"two spaces between header fields", "<13>1 -  h a p m - x", false, "",
       ""},
      {"structured host too long",
       "<13>1 - " + std::string(256, 'h') + " a p m - x", false, "", ""},
      {"structured host with a control byte", "<13>1 - h\x01 a p m - x", false,
       "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SyslogMessage> m = ParseSyslogMessage(c.text);
    // ASSERT rather than EXPECT because m is dereferenced below; a mismatch ends the whole test,
    // not just this case.
    ASSERT_EQ(m.has_value(), c.ok);
    // A rejected input has no fields to compare.
    if (!m) continue;
    EXPECT_EQ(m->host, c.host);
    EXPECT_EQ(m->message, c.message);
  }
}

// Feeds chunks to a framer and writes down what it reported: "F:<frame>",
// "LONG" or "SHORT", then "CUT" when it asked for the stream to be cut off,
// and what the end of the stream brought after "END".
std::vector<std::string> Frames(const std::vector<std::string>& chunks,
                                size_t max_frame, size_t* max_held = nullptr) {
  // A fresh framer per call, so no state carries from one split of a stream to the next.
  SyslogFramer framer(max_frame);
  std::vector<std::string> got;
  // Turns each event into its marker; only kFrame uses the frame text.
  const auto note = [&](SyslogFramer::Event e, std::string_view frame) {
    switch (e) {
      case SyslogFramer::Event::kFrame:
        got.push_back("F:" + std::string(frame));
        break;
      case SyslogFramer::Event::kTooLong:
        got.push_back("LONG");
        break;
      case SyslogFramer::Event::kCutShort:
        got.push_back("SHORT");
        break;
    }
  };
  for (const std::string& chunk : chunks) {
    // A false return means the framer wants the stream cut; the remaining chunks are never fed and
    // Finish is not called.
    const bool go_on = framer.Feed(chunk, note);
    // Sampled after every chunk so the caller can check that buffered bytes never exceed max_frame
    // under any split.
    if (max_held) *max_held = std::max(*max_held, framer.held());
    if (!go_on) {
      got.push_back("CUT");
      return got;
    }
  }
  got.push_back("END");
  // "END" is pushed before Finish so whatever the end of the stream flushes (a pending line frame
  // or SHORT) is recorded after it.
  framer.Finish(note);
  // Whatever was pending, Finish must leave the framer at a frame boundary.
  EXPECT_TRUE(framer.at_boundary());
  return got;
}

// Every split of a stream into two chunks, and byte by byte.
std::vector<std::vector<std::string>> Splits(const std::string& s) {
  // Starts with the whole stream as one chunk; for "abc" the result is {abc}, {a,bc}, {ab,c}, then
  // {a,b,c}.
  std::vector<std::vector<std::string>> out = {{s}};
  for (size_t i = 1; i < s.size(); ++i)
    out.push_back({s.substr(0, i), s.substr(i)});
  std::vector<std::string> bytes;
  for (char c : s) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

// want is the exact event record from Frames, expected to be identical under every split of
// stream.
struct FrameCase {
  const char* name;
  std::string stream;
  size_t max_frame;
  std::vector<std::string> want;
};

TEST(SyslogFramer, CasesUnderEverySplit) {
  // The over-limit rows differ by framing: in "9 1234567893 abc" with limit 8 the count 9 is too
  // big, so the nine bytes "123456789" are skipped with one LONG and "3 abc" is read as the next
  // frame, while an over-long line frame has no known end to skip to, so LONG is followed by CUT.
  // The rows with a leading zero, ten digits, or digits followed by a letter fall back to line
  // framing.
  const std::vector<FrameCase> cases = {
      {"octet counted", "5 hello", 64, {"F:hello", "END"}},
      {"two octet-counted frames back to back",
       "5 hello11 hello world",
       64,
       {"F:hello", "F:hello world", "END"}},
      {"line feed and a count may sit inside a counted frame",
       "9 <13>a\n7 b",
       64,
       {"F:<13>a\n7 b", "END"}},
      {"line feed framing",
       "<13>a\n<13>b\n",
       64,
       {"F:<13>a", "F:<13>b", "END"}},
      {"carriage return stays for the parser",
       "<13>a\r\n",
       64,
       {"F:<13>a\r", "END"}},
      {"blank lines between frames are skipped",
       "\n\r\n\n<13>a\n",
       64,
       {"F:<13>a", "END"}},
      {"framings mixed",
       "5 hello<13>x\n3 abc",
       64,
       {"F:hello", "F:<13>x", "F:abc", "END"}},
      {"a line frame waits for its line feed, or the end",
       "<13>abc",
       64,
       {"END", "F:<13>abc"}},
      {"the end inside a counted frame", "10 abc", 64, {"END", "SHORT"}},
      {"the end inside a length", "12", 64, {"END", "SHORT"}},
      {"the end while skipping", "20 abc", 8, {"LONG", "END"}},
      {"leading zero is no length", "05 hello\n", 64, {"F:05 hello", "END"}},
      {"ten digits are no length",
       "1234567890 x\n",
       64,
       {"F:1234567890 x", "END"}},
      {"digits then a letter are no length", "12abc\n", 64, {"F:12abc", "END"}},
      {"NUL bytes reach the parser", "\0\0x\n"s, 64, {"F:\0\0x"s, "END"}},
      {"counted frame of exactly the limit",
       "8 12345678",
       8,
       {"F:12345678", "END"}},
      {"counted frame over the limit is skipped, the next one read",
       "9 1234567893 abc",
       8,
       {"LONG", "F:abc", "END"}},
      {"huge count is skipped as it streams",
       "999999999 " + std::string(100, 'x'),
       16,
       {"LONG", "END"}},
      {"line frame of exactly the limit",
       "abcdefgh\n",
       8,
       {"F:abcdefgh", "END"}},
      {"line frame over the limit cuts the stream",
       "abcdefghi\nabc\n",
       8,
       {"LONG", "CUT"}},
      {"digits over the limit without a space cut the stream",
       "12345678x9\n",
       8,
       {"LONG", "CUT"}},
  };
  for (const FrameCase& c : cases) {
    for (const auto& chunks : Splits(c.stream)) {
      // The trace names the chunk count and the first chunk's size, which together identify the
      // failing split.
      SCOPED_TRACE(std::string(c.name) + " in " +
                   std::to_string(chunks.size()) + " chunks, first of " +
                   std::to_string(chunks[0].size()));
      size_t max_held = 0;
      EXPECT_EQ(Frames(chunks, c.max_frame, &max_held), c.want);
      // The framer's buffer must stay within the frame limit however the stream is chunked.
      EXPECT_LE(max_held, c.max_frame);
    }
  }
}

TEST(SyslogFramer, SenderThatNeverEndsAFrameIsCutAtTheLimit) {
  SyslogFramer framer(1000);
  int too_long = 0;
  size_t fed = 0;
  bool go_on = true;
  // 100-byte chunks with no line feed against a 1000-byte limit: the buffer tops out at 1000, so
  // the eleventh chunk (1100 bytes fed) makes Feed return false with exactly one kTooLong; the
  // 100000 bound only stops the loop if no cut ever comes.
  while (go_on && fed < 100000) {
    go_on = framer.Feed(std::string(100, 'x'),
                        [&](SyslogFramer::Event e, std::string_view) {
                          EXPECT_EQ(e, SyslogFramer::Event::kTooLong);
                          ++too_long;
                        });
    fed += 100;
    EXPECT_LE(framer.held(), 1000u);
  }
  EXPECT_FALSE(go_on);
  EXPECT_EQ(fed, 1100u);
  EXPECT_EQ(too_long, 1);
}

TEST(SyslogFramer, FramesFeedTheParser) {
  // What rsyslog sends with octet counting, two messages in one read.
  const std::string m1 =
      "<190>1 2025-06-14T10:15:02Z web1 nginx - - - " + kLine;
  const std::string m2 = "<190>Jun 14 10:15:03 web2 nginx: " + kLine;
  // Each message is prefixed with its decimal length and a space, with nothing between frames, so
  // both arrive in a single Feed.
  const std::string stream = std::to_string(m1.size()) + " " + m1 +
                             std::to_string(m2.size()) + " " + m2;
  std::vector<std::string> hosts;
  SyslogFramer framer(65536);
  EXPECT_TRUE(
      framer.Feed(stream, [&](SyslogFramer::Event e, std::string_view f) {
        // Every event here must be a complete frame.
        ASSERT_EQ(e, SyslogFramer::Event::kFrame);
        auto m = ParseSyslogMessage(f);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->message, kLine);
        hosts.emplace_back(m->host);
      }));
  EXPECT_EQ(hosts, (std::vector<std::string>{"web1", "web2"}));
  // Both counted frames ended exactly at the end of the stream, so nothing is left pending.
  EXPECT_TRUE(framer.at_boundary());
}

// What a listener times a frame by: whether the frame held after a piece
// began in that piece. Line feeds between frames begin none; a length that
// turns out to start a line, and a too-long frame skipped, are one frame.
TEST(SyslogFramer, CountsFramesBegun) {
  // Example "3 abc4 ab","cd": the first piece completes "abc" and starts the second frame, so two
  // are begun, but the framer sits mid-frame; "cd" completes it without beginning another, and the
  // boundary returns.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<uint64_t> begun;  // after each piece
    std::vector<bool> boundary;   // after each piece
  } cases[] = {
      {"line feeds only", {"\n", "\r\n"}, {0, 0}, {true, true}},
      {"a line in pieces",
       {"<13>a", "b", "c\n"},
       {1, 1, 1},
       {false, false, true}},
      {"a whole frame, then the start of the next",
       {"3 abc4 ab", "cd"},
       {2, 2},
       {false, true}},
      {"digits that start a line",
       {"12", "x", "\n"},
       {1, 1, 1},
       {false, false, true}},
      {"a too-long frame skipped",
       {"20 ", "0123456789", "0123456789"},
       {1, 1, 1},
       {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 10 makes "20 " an over-long count; its 20 bytes are skipped across two pieces and
    // count as one begun frame, with the boundary reached only after the last skipped byte.
    SyslogFramer framer(10);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // Events are ignored here; only the counters are checked.
      framer.Feed(c.pieces[i], [](SyslogFramer::Event, std::string_view) {});
      EXPECT_EQ(framer.frames_begun(), c.begun[i]) << "piece " << i;
      EXPECT_EQ(framer.at_boundary(), c.boundary[i]) << "piece " << i;
    }
  }
}

}  // namespace
}  // namespace stormtap
