/*
 * Tests the file follower, from its small helpers through the line reader and the read pass to
 * Tail running on its own thread against real files in a temporary directory. Files are written
 * with appendTo, the process log is redirected to a file by LogCapture, and delivered lines are
 * gathered under a mutex by Collector, because Tail calls back from its own thread. ReadPass
 * drives fileReading by hand, one pass per appended piece, to pin down line endings, length limits
 * and held partial lines. TailTest polls with waitFor until lines or log messages appear, covering
 * start position, missing files, truncation, rotation, stopping and a directory in place of the
 * file.
 */
#include "ingest/follower.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Polls cond every few milliseconds until it holds or the deadline passes.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds deadline = 5s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return cond();
}

void appendTo(const std::string& path, std::string_view bytes) {
  // O_APPEND keeps each write at the end while a follower reads; O_CREAT lets an empty append
  // simply create the file, which the tests use to make empty files.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // write may be partial, so this loops until every byte is written; a non-positive return fails
  // the assertion and leaves this helper.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

struct TempDir {
  fs::path dir;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tailtest-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, hence the writable buffer.
    dir = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Sends the process log to a file for the life of the object and reads it
// back without the date prefix.
struct LogCapture {
  std::string path;
  int fd;
  explicit LogCapture(const TempDir& t) : path(t.file("process.log")) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // From here on the process log goes to this file, which lines() and count() read back.
    setLogFd(fd);
  }
  ~LogCapture() {
    // stderr is restored before the descriptor is closed, so the logger never holds a closed fd.
    setLogFd(STDERR_FILENO);
    ::close(fd);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    // Drops the first 20 bytes of each line, the width of the date prefix; shorter lines are kept
    // whole.
    for (std::string l; std::getline(in, l);) out.push_back(l.size() >= 20 ? l.substr(20) : l);
    return out;
  }
  // Rereads the whole file on every call, so repeated polling sees lines logged since the last
  // call.
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
};

// Lines handed to onLine, gathered from the follower's thread.
struct Collector {
  // mutable so the const readers can lock it.
  mutable std::mutex mu;
  std::vector<std::string> got;
  LineFunc fn() {
    // Captures this, so the Collector must outlive any follower using the returned function.
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      got.emplace_back(l);
    };
  }
  // Returns a copy so the caller can inspect it without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu);
    return got;
  }
  size_t size() const {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// Runs Tail on its own thread; stops and joins it when destroyed.
struct Follower {
  // Destroying a jthread requests stop and joins, so a test that fails early still ends Tail.
  std::jthread th;
  Follower(const std::string& path, bool fromStart, std::chrono::nanoseconds poll, LineFunc fn)
      : th([=](std::stop_token st) { Tail(st, path, fromStart, poll, fn); }) {}
  // Requests stop and reports how long the follower took to return.
  std::chrono::milliseconds stop() {
    auto t0 = std::chrono::steady_clock::now();
    th.request_stop();
    th.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
};

bool fdOpenOn(const std::string& path) {
  // Scans the process's descriptor links under /proc for one pointing at path; links that cannot
  // be read are ignored.
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == path) return true;
  }
  return false;
}

TEST(TrimEOL, StripsOnlyTrailingLineEnds) {
  struct {
    std::string in, want;
  } cases[] = {
      {"abc\n", "abc"},        {"abc\r\n", "abc"},   {"abc\r\r\r\n", "abc"}, {"abc\n\r\n\r", "abc"},
      {"a\rb\n", "a\rb"},      {"a\nb\n", "a\nb"},   {"\n", ""},             {"\r\n", ""},
      {"", ""},                {"no end", "no end"},
  };
  // Only carriage returns and line feeds at the end go, in any mix: "abc\n\r\n\r" becomes "abc",
  // while an inner "\r" or "\n" stays.
  for (auto& c : cases) EXPECT_EQ(trimEOL(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(SleepCtx, DurationsAndStop) {
  std::stop_source src;
  // True means the full wait passed; zero and negative durations return true at once.
  EXPECT_TRUE(sleepCtx(src.get_token(), 0ns));
  EXPECT_TRUE(sleepCtx(src.get_token(), -5s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepCtx(src.get_token(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  // A stop during a long wait ends it; an already fired token ends every wait.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  // Must return false long before the hour; 30s is only slack for a loaded machine.
  EXPECT_FALSE(sleepCtx(src.get_token(), 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // Once stop has fired, even a zero wait and the largest duration return false without waiting.
  EXPECT_FALSE(sleepCtx(src.get_token(), 0ns));
  EXPECT_FALSE(sleepCtx(src.get_token(), std::chrono::nanoseconds::max()));
}

TEST(OsError, NamesOperationPathAndCause) {
  // The message is "op path: cause" with a lowercase description of the errno.
  EXPECT_EQ(osError("open", "/var/log/x.log", ENOENT).message, "open /var/log/x.log: no such file or directory");
  EXPECT_EQ(osError("read", "/tmp/d", EISDIR).message, "read /tmp/d: is a directory");
  EXPECT_EQ(osError("seek", "a b", EINVAL).message, "seek a b: invalid argument");
  EXPECT_EQ(errRotated.message, "archivo rotado");
  // A default TailError converts to false, meaning no error.
  EXPECT_FALSE(TailError{});
}

TEST(LineReader, OutcomesAndCompaction) {
  TempDir t;
  std::string p = t.file("r.log");
  // A short line followed by one of exactly the buffer size: the second
  // starts mid-buffer and must come back whole after compaction.
  std::string big(lineReader::kSize - 1, 'x');
  // The second line is kSize - 1 x's plus its line feed, exactly kSize bytes, starting 6 bytes
  // into the buffer; the reader has to move it down to return it whole.
  appendTo(p, "short\n" + big + "\n" + "tail");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  lineReader r(fd);
  auto a = r.readLine();
  EXPECT_EQ(a.outcome, lineReader::Outcome::line);
  EXPECT_EQ(a.bytes, "short\n");
  auto b = r.readLine();
  EXPECT_EQ(b.outcome, lineReader::Outcome::line);
  EXPECT_EQ(b.bytes.size(), lineReader::kSize);
  auto c = r.readLine();
  // Bytes left without a line feed come back with the eof outcome.
  EXPECT_EQ(c.outcome, lineReader::Outcome::eof);
  EXPECT_EQ(c.bytes, "tail");
  // End of file is not remembered: what the file gains afterwards is read.
  EXPECT_EQ(r.readLine().bytes, "");
  appendTo(p, "more\n");
  auto d = r.readLine();
  EXPECT_EQ(d.outcome, lineReader::Outcome::line);
  EXPECT_EQ(d.bytes, "more\n");
  // No line feed within a full buffer.
  appendTo(p, std::string(lineReader::kSize + 10, 'y') + "\n");
  auto e = r.readLine();
  EXPECT_EQ(e.outcome, lineReader::Outcome::full);
  EXPECT_EQ(e.bytes.size(), lineReader::kSize);
  EXPECT_EQ(r.readLine().bytes, std::string(10, 'y') + "\n");
  ::close(fd);

  int dfd = ::open(t.dir.c_str(), O_RDONLY);
  ASSERT_GE(dfd, 0);
  lineReader dr(dfd);
  auto f = dr.readLine();
  // Reading a directory descriptor fails; the outcome is error with the errno in err.
  EXPECT_EQ(f.outcome, lineReader::Outcome::error);
  EXPECT_EQ(f.err, EISDIR);
  ::close(dfd);
}

// Read passes over a real file, driven step by step.
class ReadPass : public ::testing::Test {
 protected:
  TempDir t;
  std::string p = t.file("a.log");
  int fd = -1;
  std::vector<std::string> got;
  std::unique_ptr<fileReading> fr;

  void SetUp() override {
    // Creates the file empty so every test starts from offset 0.
    appendTo(p, "");
    fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The reader starts at offset 0 of the just-opened file.
    fr = std::make_unique<fileReading>(fd, 0);
  }
  void TearDown() override { ::close(fd); }
  void pass() {
    // readPass must return 0; lines reach the callback with their line ends trimmed.
    ASSERT_EQ(fr->readPass([this](std::string_view l) { got.emplace_back(l); }), 0);
  }
  // Writes the pieces with a read pass after each, as a poller would see them.
  void feed(std::initializer_list<std::string> pieces) {
    for (auto& piece : pieces) {
      appendTo(p, piece);
      pass();
    }
  }
};

TEST_F(ReadPass, LineEndsAndEmptyLines) {
  feed({std::string("a\r\nb\r\r\r\nc\rd\n\n\r\nlast\n")});
  // Trailing carriage returns go while an inner one stays, and "\n" and "\r\n" on their own each
  // give an empty line.
  EXPECT_THAT(got, ElementsAre("a", "b", "c\rd", "", "", "last"));
}

TEST_F(ReadPass, BinaryBytesPassThrough) {
  std::string bin("x\0y\xff\xfe\x01", 6);
  feed({bin + "\n"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bin);
}

TEST_F(ReadPass, LineLengthLimit) {
  std::string fits(65535, 'a');
  std::string tooLong(65536, 'b');
  feed({fits + "\n" + tooLong + "\nnext\n"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], fits);
  EXPECT_EQ(got[1], "next");
  // The offset counts every byte consumed, the dropped line included: 65536 for fits and its line
  // feed, 65537 for tooLong and its line feed, and 5 for "next\n".
  EXPECT_EQ(fr->offset, static_cast<int64_t>(65536 + 65537 + 5));
}

TEST_F(ReadPass, LongLineInOnePieceDroppedButJoinedAcrossPassesKept) {
  std::string line(70000, 'z');
  feed({line + "\nafter\n"});
  EXPECT_THAT(got, ElementsAre("after"));
  got.clear();
  // The same 70000-byte line, written as 40000 bytes and then the remaining 30000 with the line
  // feed, is delivered whole.
  feed({line.substr(0, 40000), line.substr(40000) + "\n"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], line);
}

TEST_F(ReadPass, PartialLineHeldUntilItsLineFeed) {
  feed({"one\ntw"});
  EXPECT_THAT(got, ElementsAre("one"));
  // 6 = "one\n" (4) + "tw" (2).
  EXPECT_EQ(fr->offset, 6);  // the held bytes are already counted
  feed({"o", "\r\n"});
  EXPECT_THAT(got, ElementsAre("one", "two"));
  // 9 = 6 + "o" + "\r\n", and nothing is left held.
  EXPECT_EQ(fr->offset, 9);
  EXPECT_TRUE(fr->partial.empty());
}

TEST_F(ReadPass, HeldPartOverLimitDropsTheWholeLine) {
  // 60000 + 6000 held bytes go over the limit, so the line ending at "end" is dropped and "next"
  // still arrives.
  feed({std::string(60000, 'p'), std::string(6000, 'q'), "end\nnext\n"});
  EXPECT_THAT(got, ElementsAre("next"));
}

TEST_F(ReadPass, HugeLineWithoutLineFeedKeepsMemoryBounded) {
  // 10 MB with no line feed, written in 1 MB pieces with a pass after each.
  std::string mb(1 << 20, 'g');
  for (int i = 0; i < 10; i++) feed({mb});
  EXPECT_TRUE(got.empty());
  // The held part went over the limit, so the reader is skipping to the next line feed, and its
  // buffer stays bounded.
  EXPECT_TRUE(fr->skip);
  EXPECT_LE(fr->partial.capacity(), 4 * lineReader::kSize);
  feed({"rest\nnext\n"});
  EXPECT_THAT(got, ElementsAre("next"));
  // 10 MB + "rest\n" (5) + "next\n" (5): skipped bytes still advance the offset.
  EXPECT_EQ(fr->offset, 10 * (1 << 20) + 10);
}

TEST_F(ReadPass, RestartDropsHeldState) {
  feed({"held"});
  ASSERT_EQ(fr->partial, "held");
  ASSERT_EQ(::truncate(p.c_str(), 0), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // After the truncate and the seek to 0, restart discards "held", so "fresh" is not joined to it
  // and the offset counts only "fresh\n".
  fr->restart();
  feed({"fresh\n"});
  EXPECT_THAT(got, ElementsAre("fresh"));
  EXPECT_EQ(fr->offset, 6);
}

// Everything below runs the real follower on its own thread with a short poll.
class TailTest : public ::testing::Test {
 protected:
  TempDir t;
  // Declared after t, so it is destroyed first and stderr is restored before the directory is
  // removed.
  LogCapture log{t};
  Collector got;
  std::string p = t.file("access.log");
  static constexpr auto kPoll = 10ms;

  bool waitLines(size_t n) {
    return waitFor([&] { return got.size() >= n; });
  }
  bool waitLog(std::string_view needle, size_t n = 1) {
    return waitFor([&] { return log.count(needle) >= n; });
  }
};

TEST_F(TailTest, StartsAtEndUnlessFromStart) {
  std::string existing;
  for (int i = 0; i < 40; i++) existing += "existing line " + std::string(10, char('a' + i % 26)) + "\n";
  // 40 lines of 25 bytes each: "existing line " (14) + 10 letters + line feed.
  ASSERT_EQ(existing.size(), 1000u);
  appendTo(p, existing);
  {
    Follower f(p, false, kPoll, got.fn());
    ASSERT_TRUE(waitLog("[tail] siguiendo " + p + " desde el byte 1000"));
    appendTo(p, "new\n");
    ASSERT_TRUE(waitLines(1));
    f.stop();
    EXPECT_THAT(got.lines(), ElementsAre("new"));
  }
  Collector all;
  Follower f(p, true, kPoll, all.fn());
  ASSERT_TRUE(waitLog("[tail] siguiendo " + p + " desde el byte 0"));
  // Read from the start, the second follower sees the 40 old lines plus "new".
  ASSERT_TRUE(waitFor([&] { return all.size() == 41; }));
  EXPECT_EQ(all.lines().back(), "new");
}

TEST_F(TailTest, MissingFileLoggedOnceThenReadFromStart) {
  Follower f(p, false, kPoll, got.fn());
  ASSERT_TRUE(waitLog("no se puede abrir"));
  // Let at least one silent retry pass.
  std::this_thread::sleep_for(1500ms);
  appendTo(p, "first\nsecond\n");
  // Although fromStart is false, a file that appears after a failed open is read from byte 0.
  ASSERT_TRUE(waitLines(2));
  EXPECT_THAT(got.lines(), ElementsAre("first", "second"));
  EXPECT_EQ(log.count("no se puede abrir"), 1u);
  EXPECT_TRUE(log.has("[tail] no se puede abrir " + p + ": open " + p +
                      ": no such file or directory (reintentando)"));
  EXPECT_TRUE(log.has("[tail] siguiendo " + p + " desde el byte 0"));
}

TEST_F(TailTest, CopyTruncate) {
  appendTo(p, "");
  Follower f(p, false, kPoll, got.fn());
  ASSERT_TRUE(waitLog("desde el byte 0"));
  appendTo(p, "before one\nbefore two\n");
  ASSERT_TRUE(waitLines(2));
  ASSERT_EQ(::truncate(p.c_str(), 0), 0);
  // Shrinking below the offset is reported once and reading restarts at byte 0.
  ASSERT_TRUE(waitLog("[tail] " + p + " truncado; leyendo desde el inicio"));
  appendTo(p, "after\n");
  ASSERT_TRUE(waitLines(3));
  EXPECT_THAT(got.lines(), ElementsAre("before one", "before two", "after"));
  EXPECT_EQ(log.count("truncado"), 1u);
}

TEST_F(TailTest, RotationByRename) {
  appendTo(p, "");
  Follower f(p, false, kPoll, got.fn());
  ASSERT_TRUE(waitLog("desde el byte 0"));
  appendTo(p, "old 1\n");
  ASSERT_TRUE(waitLines(1));
  std::string moved = p + ".1";
  ASSERT_EQ(::rename(p.c_str(), moved.c_str()), 0);
  // Lines added to the renamed file after the rename are still read from the old descriptor before
  // the switch.
  appendTo(moved, "old 2\nold 3\n");  // the writer still has the old file open
  appendTo(p, "");
  ASSERT_TRUE(waitLog("[tail] " + p + ": archivo rotado; reabriendo"));
  // The second announcement is for the new file at the path.
  ASSERT_TRUE(waitLog("[tail] siguiendo " + p + " desde el byte 0", 2));
  appendTo(p, "new 1\n");
  ASSERT_TRUE(waitLines(4));
  EXPECT_THAT(got.lines(), ElementsAre("old 1", "old 2", "old 3", "new 1"));
  // Order in the log: rotation, then the new file's first line.
  auto lines = log.lines();
  auto rot = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("archivo rotado") != l.npos; });
  ASSERT_NE(rot, lines.end());
  ASSERT_NE(std::next(rot), lines.end());
  EXPECT_THAT(*std::next(rot), HasSubstr("desde el byte 0"));
}

TEST_F(TailTest, RenamedAwayKeepsReadingMovedFile) {
  appendTo(p, "");
  Follower f(p, false, kPoll, got.fn());
  ASSERT_TRUE(waitLog("desde el byte 0"));
  std::string moved = p + ".old";
  ASSERT_EQ(::rename(p.c_str(), moved.c_str()), 0);
  for (int i = 0; i < 3; i++) {
    appendTo(moved, "moved " + std::to_string(i) + "\n");
    ASSERT_TRUE(waitLines(static_cast<size_t>(i + 1)));
    // With nothing at the path the follower keeps reading the moved file and never reopens.
    std::this_thread::sleep_for(3 * kPoll);  // several polls with nothing at the path
  }
  EXPECT_THAT(got.lines(), ElementsAre("moved 0", "moved 1", "moved 2"));
  EXPECT_FALSE(log.has("reabriendo"));
}

TEST_F(TailTest, SymlinkSwitchedCountsAsRotation) {
  std::string a = t.file("a.log"), b = t.file("b.log"), link = t.file("current.log");
  appendTo(a, "in a\n");
  appendTo(b, "in b 1\nin b 2\n");
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  Follower f(link, true, kPoll, got.fn());
  ASSERT_TRUE(waitLines(1));
  std::string tmp = t.file("next.lnk");
  ASSERT_EQ(::symlink(b.c_str(), tmp.c_str()), 0);
  // Renaming a fresh link over the old one switches the target in one step; the follower treats
  // that as rotation and reads b from its start.
  ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
  ASSERT_TRUE(waitLines(3));
  EXPECT_THAT(got.lines(), ElementsAre("in a", "in b 1", "in b 2"));
  EXPECT_TRUE(log.has("[tail] " + link + ": archivo rotado; reabriendo"));
}

TEST_F(TailTest, StopDuringPauseIsQuietAndClosesTheFile) {
  appendTo(p, "x\n");
  // A one-hour poll, so stop has to interrupt the pause itself.
  Follower f(p, false, 1h, got.fn());
  ASSERT_TRUE(waitLog("siguiendo"));
  ASSERT_TRUE(fdOpenOn(p));
  size_t before = log.lines().size();
  EXPECT_LT(f.stop(), 5s);
  // Stopping logs nothing, and the file is closed afterwards.
  EXPECT_EQ(log.lines().size(), before);
  EXPECT_FALSE(fdOpenOn(p));
}

TEST_F(TailTest, StopDuringRetryPause) {
  Follower f(p, false, kPoll, got.fn());
  ASSERT_TRUE(waitLog("no se puede abrir"));
  size_t before = log.lines().size();
  // The one-second pause here is the retry after the failed open.
  EXPECT_LT(f.stop(), 500ms);  // well inside the one-second retry pause
  EXPECT_EQ(log.lines().size(), before);
}

TEST_F(TailTest, ZeroPollStillDeliversAndStops) {
  appendTo(p, "");
  // A zero poll must still deliver lines and still notice stop.
  Follower f(p, false, 0ns, got.fn());
  ASSERT_TRUE(waitLog("siguiendo"));
  appendTo(p, "a\nb\n");
  ASSERT_TRUE(waitLines(2));
  EXPECT_LT(f.stop(), 5s);
  EXPECT_THAT(got.lines(), ElementsAre("a", "b"));
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // User plus system CPU time of the whole process, in seconds.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(TailTest, DirectoryAtPathIsPacedAndRecovers) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  double cpu0 = cpuSeconds();
  Follower f(p, true, kPoll, got.fn());
  // A directory opens but fails on read; this is logged as a read error with a reopen.
  ASSERT_TRUE(waitLog("[tail] " + p + ": read " + p + ": is a directory; reabriendo"));
  std::this_thread::sleep_for(2200ms);  // two more attempts, each failing the same way
  // The first attempt is reported in full; its repeats neither spin nor log.
  EXPECT_EQ(log.count("reabriendo"), 1u);
  EXPECT_EQ(log.count("siguiendo"), 1u);
  // Under half a second of CPU across 2.2s shows that the failing retries are paced, not spinning.
  EXPECT_LT(cpuSeconds() - cpu0, 0.5);

  // Once a file takes the directory's place it is followed from byte 0 and
  // announced again.
  ASSERT_EQ(::rmdir(p.c_str()), 0);
  appendTo(p, "back\n");
  ASSERT_TRUE(waitLines(1));
  EXPECT_THAT(got.lines(), ElementsAre("back"));
  // Once a regular file replaces the directory it is announced again and followed from byte 0.
  ASSERT_TRUE(waitLog("[tail] siguiendo " + p + " desde el byte 0", 2));
}

}  // namespace
}  // namespace stormtap
