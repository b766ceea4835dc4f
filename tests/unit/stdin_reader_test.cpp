/*
 * Drives ReadStdin on a pipe from a second thread and checks its line and end callbacks, its
 * observer, the input state and the process log. Each test writes with WriteAll, then either
 * closes the write end so the reader meets end of input, or requests a stop while the pipe stays
 * open. The reader thread is always joined before the read end is closed.
 */
#include "ingest/stdin_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "ingest/input_state.h"

namespace stormtap {
namespace {

// The process log goes to a temporary file for the test's life.
class LogToFile {
 public:
  // mkstemp fills in the XXXXXX of tmpl in place, so path_ is copied only after the call.
  LogToFile() {
    char tmpl[] = "/tmp/stdin-reader-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    SetLogFd(fd_);
  }
  ~LogToFile() {
    // The log goes back to standard error before the descriptor is closed, so no later log write
    // lands on the closed one.
    SetLogFd(STDERR_FILENO);
    ::close(fd_);
    std::remove(path_.c_str());
  }
  // The log's lines without their date prefix.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    // Dropping the first 20 characters removes the date prefix, so the lines compare equal at any
    // time.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(20));
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // A pipe write can take fewer bytes than asked, so the loop resends the rest; a failed
    // ASSERT_GT leaves only this helper.
    const ssize_t n = ::write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Counts the over-long lines it hears of; nothing else happens to a pipe.
struct LongLines final : FollowObserver {
  void Rotated() override { ADD_FAILURE() << "rotated"; }
  void Truncated() override { ADD_FAILURE() << "truncated"; }
  void ReopenFailed() override { ADD_FAILURE() << "reopen failed"; }
  void LongLineDropped() override { ++dropped; }
  int dropped = 0;
};

TEST(ReadStdin, LinesFromAPipeUntilItsEnd) {
  LogToFile log;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<std::string> got;
  LongLines long_lines;
  std::jthread reader([&](std::stop_token stop) {
    ReadStdin(
        stop, p[0], [&](std::string_view l) { got.emplace_back(l); },
        [&] { got.emplace_back("(end)"); }, &long_lines);
  });
  // With its line feed, longest fills exactly kSize bytes and is kept; too_long needs kSize + 1
  // and is dropped.
  const std::string longest(LineReader::kSize - 1, 'a');
  const std::string too_long(LineReader::kSize, 'b');
  // Several buffers' worth: still one line dropped.
  const std::string far_too_long(3 * LineReader::kSize + 5, 'c');
  // The expected lines show the CR before the LF removed and "tw" + "o" joined across the two
  // writes.
  WriteAll(p[1], "one\r\ntw");
  WriteAll(p[1], "o\n\n");
  WriteAll(p[1], longest + "\n");
  WriteAll(p[1], too_long + "\n" + far_too_long + "\nafter\n");
  WriteAll(p[1], "last, without a line feed");
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got,
            (std::vector<std::string>{"one", "two", "", longest, "after",
                                      "last, without a line feed", "(end)"}));
  EXPECT_EQ(long_lines.dropped, 2);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[stdin] leyendo la entrada estándar",
                                      "[stdin] fin de la entrada estándar"}));
}

TEST(ReadStdin, StateFollowsThenFinishesAtTheEnd) {
  LogToFile log;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  InputState state(InputKind::kStdin, "-", InputPhase::kWaiting);
  std::jthread reader([&](std::stop_token stop) {
    ReadStdin(
        stop, p[0], [](std::string_view) {}, {}, nullptr, &state);
  });
  WriteAll(p[1], "x\n");
  // Polls for at most 500 × 5 ms, 2.5 s, until the first line moves the state from waiting to
  // following.
  for (int i = 0; i < 500 && state.Read().phase != InputPhase::kFollowing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state.Read().phase, InputPhase::kFollowing);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  const InputReading r = state.Read();
  EXPECT_EQ(r.phase, InputPhase::kFinished);
  EXPECT_EQ(r.reason, "");
}

TEST(ReadStdin, StopEndsTheWaitOnAnOpenPipe) {
  LogToFile log;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<std::string> got;
  std::jthread reader([&](std::stop_token stop) {
    ReadStdin(stop, p[0], [&](std::string_view l) { got.emplace_back(l); });
  });
  WriteAll(p[1], "x\n");
  // The stop arrives while the reader waits on an open, empty pipe; the join returns only if that
  // wait ends on the stop.
  reader.request_stop();
  reader.join();  // returns although the pipe stays open
  ::close(p[1]);
  ::close(p[0]);
  // No end of input was seen, so none is logged.
  for (const std::string& l : log.Lines())
    EXPECT_NE(l, "[stdin] fin de la entrada estándar");
}

}  // namespace
}  // namespace stormtap
