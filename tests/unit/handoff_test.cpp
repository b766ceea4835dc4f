// The hand-off from an input to the store: recognised lines stored,
// unrecognised ones counted once across inputs and logged sparingly.
#include "ingest/handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/store.h"
#include "unit/test_lines.h"

namespace stormtap {
namespace {

using namespace std::string_literals;

// Reads everything written to a temporary log file so far.
class LogCapture {
 public:
  LogCapture() {
    // mkstemp replaces the XXXXXX in place and opens the file, so path_ names the file fd_ writes
    // to.
    char tmpl[] = "/tmp/stormtap-parser-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    SetLogFd(fd_);
  }
  ~LogCapture() {
    // The default log descriptor is restored before the file is closed and removed.
    SetLogFd(STDERR_FILENO);
    close(fd_);
    unlink(path_.c_str());
  }
  std::vector<std::string> lines() const {
    // Reopens the file each call, so every call returns all lines written so far.
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The message after the "YYYY/MM/DD HH:MM:SS " prefix.
std::string Message(const std::string& log_line) {
  // The prefix is 19 characters plus a space; shorter lines are returned whole.
  return log_line.size() >= 20 ? log_line.substr(20) : log_line;
}

TEST(OnLine, CountsAndLogsUnrecognisedLines) {
  LogCapture log;
  auto store = NewStore(100, std::chrono::seconds(30), 10).value();
  std::atomic<uint64_t> unparsed{0};
  // Two inputs share one counter, so totals and which line gets logged are counted across both.
  auto file_a = MakeOnLine(*store, unparsed);
  auto file_b = MakeOnLine(*store, unparsed);

  // An empty line is neither stored nor counted as unrecognised.
  file_a("");
  file_a(MakeLine("h", "GET /", "200", "1"));
  file_b(MakeLine("h", "GET /b", "200", "1", "r", "UA"));
  EXPECT_EQ(store->Stats().total, 2u);
  EXPECT_EQ(unparsed.load(), 0u);
  EXPECT_TRUE(log.lines().empty());

  const std::string with_tab = "bad\tline";
  // 500 characters long; the log keeps the first 120 of them ("x" and 119 y's).
  const std::string long500 = "x" + std::string(499, 'y');
  file_a(with_tab);
  file_b(long500);
  file_a(
      "\xff\xfe"
      "broken");
  file_b(
      "nbsp\xc2\xa0zwsp\xe2\x80\x8b"
      "tag\xf3\xa0\x80\x81");
  file_a("fifth \"quoted\" \\ line");
  file_b("sixth, not logged");
  EXPECT_EQ(unparsed.load(), 6u);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Message(lines[0]),
            "[parse] línea no reconocida (1 en total): \"bad\\tline\"");
  EXPECT_EQ(Message(lines[1]), "[parse] línea no reconocida (2 en total): \"x" +
                                   std::string(119, 'y') + "\"");
  EXPECT_EQ(Message(lines[2]),
            R"([parse] línea no reconocida (3 en total): "\xff\xfebroken")");
  EXPECT_EQ(
      Message(lines[3]),
      R"([parse] línea no reconocida (4 en total): "nbsp\u00a0zwsp\u200btag\U000e0001")");
  EXPECT_EQ(
      Message(lines[4]),
      R"([parse] línea no reconocida (5 en total): "fifth \"quoted\" \\ line")");

  // The 1000th unrecognised line of the process is logged, whichever file
  // it came from; the 999th and 1001st are not.
  unparsed = 998;
  // With the counter set to 998, these lines become 999, 1000 and 1001, and only the 1000th is
  // logged.
  file_a("line 999");
  file_b("line 1000");
  file_a("line 1001");
  lines = log.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(Message(lines[5]),
            R"([parse] línea no reconocida (1000 en total): "line 1000")");
  EXPECT_EQ(store->Stats().total, 2u);
}

// Four threads each add 500 unrecognised lines and 500 good ones. Every count from 1 to 2000 is
// taken once, so 1–5, 1000 and 2000 are each logged exactly once.
TEST(OnLine, ConcurrentFollowersReportEachCountOnce) {
  LogCapture log;
  auto store = NewStore(16, std::chrono::seconds(30), 10).value();
  std::atomic<uint64_t> unparsed{0};
  const std::string good = MakeLine("h", "GET /", "200", "1");
  {
    std::vector<std::jthread> followers;
    for (int t = 0; t < 4; ++t) {
      followers.emplace_back([&, on_line = MakeOnLine(*store, unparsed)] {
        for (int i = 0; i < 500; ++i) {
          on_line("garbage");
          on_line(good);
        }
      });
    }
  }
  EXPECT_EQ(unparsed.load(), 2000u);
  EXPECT_EQ(store->Stats().total, 2000u);
  std::vector<std::string> counts;
  for (const auto& l : log.lines()) {
    const auto m = Message(l);
    const auto open = m.find('(');
    // Takes the count between '(' and the next space.
    counts.push_back(m.substr(open + 1, m.find(' ', open) - open - 1));
  }
  // Threads log in no fixed order, so counts are sorted numerically before comparing.
  std::sort(counts.begin(), counts.end(),
            [](const std::string& a, const std::string& b) {
              return std::stoull(a) < std::stoull(b);
            });
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4", "5", "1000",
                                              "2000"}));
}

}  // namespace
}  // namespace stormtap
