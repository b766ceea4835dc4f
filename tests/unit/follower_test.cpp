#include "ingest/follower.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "ingest/input_state.h"
#include "temp_dir.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Polls cond every few milliseconds until it holds or the deadline passes.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds deadline = 5s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

void AppendTo(const std::string& path, std::string_view bytes) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Sends the process log to a file for the life of the object and reads it
// back without the date prefix.
struct LogCapture {
  std::string path;
  int fd;
  explicit LogCapture(const TempDir& t) : path(t.file("process.log")) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    SetLogFd(fd);
  }
  ~LogCapture() {
    SetLogFd(STDERR_FILENO);
    ::close(fd);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      out.push_back(l.size() >= 20 ? l.substr(20) : l);
    return out;
  }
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
  mutable std::mutex mu;
  std::vector<std::string> got;
  LineFunc fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      got.emplace_back(l);
    };
  }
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
  std::jthread th;
  Follower(const std::string& path, bool from_start,
           std::chrono::nanoseconds poll, LineFunc fn, TailOptions options = {})
      : th([=](std::stop_token st) {
          Tail(st, path, from_start, poll, fn, options);
        }) {}
  // Requests stop and reports how long the follower took to return.
  std::chrono::milliseconds stop() {
    auto t0 = std::chrono::steady_clock::now();
    th.request_stop();
    th.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
  }
};

bool FdOpenOn(const std::string& path) {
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
      {"abc\n", "abc"},
      {"abc\r\n", "abc"},
      {"abc\r\r\r\n", "abc"},
      {"abc\n\r\n\r", "abc"},
      {"a\rb\n", "a\rb"},
      {"a\nb\n", "a\nb"},
      {"\n", ""},
      {"\r\n", ""},
      {"", ""},
      {"no end", "no end"},
  };
  for (auto& c : cases)
    EXPECT_EQ(TrimEol(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(OsError, NamesOperationPathAndCause) {
  EXPECT_EQ(OsError("open", "/var/log/x.log", ENOENT).message(),
            "open /var/log/x.log: no such file or directory");
  EXPECT_EQ(OsError("read", "/tmp/d", EISDIR).message(),
            "read /tmp/d: is a directory");
  EXPECT_EQ(OsError("seek", "a b", EINVAL).message(),
            "seek a b: invalid argument");
  EXPECT_EQ(OsError("open", "/x", ENOENT).code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(std::string(kRotatedText), "archivo rotado");
}

TEST(LineReader, OutcomesAndCompaction) {
  TempDir t{"tailtest"};
  std::string p = t.file("r.log");
  // A short line followed by one of exactly the buffer size: the second
  // starts mid-buffer and must come back whole after compaction.
  std::string big(LineReader::kSize - 1, 'x');
  AppendTo(p, "short\n" + big + "\n" + "tail");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader r(fd);
  auto a = r.ReadLine();
  EXPECT_EQ(a.outcome, LineReader::Outcome::kLine);
  EXPECT_EQ(a.bytes, "short\n");
  auto b = r.ReadLine();
  EXPECT_EQ(b.outcome, LineReader::Outcome::kLine);
  EXPECT_EQ(b.bytes.size(), LineReader::kSize);
  auto c = r.ReadLine();
  EXPECT_EQ(c.outcome, LineReader::Outcome::kEof);
  EXPECT_EQ(c.bytes, "tail");
  // End of file is not remembered: what the file gains afterwards is read.
  EXPECT_EQ(r.ReadLine().bytes, "");
  AppendTo(p, "more\n");
  auto d = r.ReadLine();
  EXPECT_EQ(d.outcome, LineReader::Outcome::kLine);
  EXPECT_EQ(d.bytes, "more\n");
  // No line feed within a full buffer.
  AppendTo(p, std::string(LineReader::kSize + 10, 'y') + "\n");
  auto e = r.ReadLine();
  EXPECT_EQ(e.outcome, LineReader::Outcome::kFull);
  EXPECT_EQ(e.bytes.size(), LineReader::kSize);
  EXPECT_EQ(r.ReadLine().bytes, std::string(10, 'y') + "\n");
  ::close(fd);

  int dfd = ::open(t.dir.c_str(), O_RDONLY);
  ASSERT_GE(dfd, 0);
  LineReader dr(dfd);
  auto f = dr.ReadLine();
  EXPECT_EQ(f.outcome, LineReader::Outcome::kError);
  EXPECT_EQ(f.err, EISDIR);
  ::close(dfd);
}

// The last bytes consumed, which rotation compares with a rotated copy,
// whatever the lines did to the buffer: lines across its refills, an
// over-long line, a held partial line and a restart.
TEST(FileReading, LastBytesEndAtTheOffset) {
  TempDir t{"tailtest"};
  const std::string p = t.file("w.log");
  std::string all;
  const auto write = [&](const std::string& bytes) {
    AppendTo(p, bytes);
    all += bytes;
  };
  const auto last = [&] {
    return all.substr(all.size() - std::min(all.size(), ReadWindow::kWindow));
  };
  AppendTo(p, "");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FileReading fr(fd, 0, p);
  EXPECT_EQ(fr.LastBytes(), "");
  int lines = 0;
  const LineFunc count = [&](std::string_view) { ++lines; };
  std::string text;
  for (int i = 0; text.size() < 3 * LineReader::kSize; ++i) {
    text += "line " + std::to_string(i) + std::string(i % 97, 'x') + "\n";
  }
  write(text + "par");
  ASSERT_TRUE(fr.ReadPass(count).ok());
  EXPECT_EQ(fr.offset, static_cast<int64_t>(all.size()));
  EXPECT_EQ(fr.LastBytes(), last());
  write("tial\n" + std::string(LineReader::kSize + 5, 'y') + "\nend\n");
  ASSERT_TRUE(fr.ReadPass(count).ok());
  EXPECT_EQ(fr.LastBytes(), last());
  write("short\n");
  ASSERT_TRUE(fr.ReadPass(count).ok());
  EXPECT_EQ(fr.LastBytes(), last());
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  fr.restart();
  EXPECT_EQ(fr.LastBytes(), "");
  ASSERT_TRUE(fr.ReadPass(count).ok());
  EXPECT_EQ(fr.LastBytes(), last());
  ::close(fd);
}

// Read passes over a real file, driven step by step.
class ReadPass : public ::testing::Test {
 protected:
  TempDir t_{"tailtest"};
  std::string p_ = t_.file("a.log");
  int fd_ = -1;
  std::vector<std::string> got_;
  std::unique_ptr<FileReading> fr_;

  void SetUp() override {
    AppendTo(p_, "");
    fd_ = ::open(p_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    fr_ = std::make_unique<FileReading>(fd_, 0, p_);
  }
  void TearDown() override { ::close(fd_); }
  void pass() {
    ASSERT_TRUE(
        fr_->ReadPass([this](std::string_view l) { got_.emplace_back(l); })
            .ok());
  }
  // Writes the pieces with a read pass after each, as a poller would see them.
  void feed(std::initializer_list<std::string> pieces) {
    for (auto& piece : pieces) {
      AppendTo(p_, piece);
      pass();
    }
  }
};

TEST_F(ReadPass, LineEndsAndEmptyLines) {
  feed({std::string("a\r\nb\r\r\r\nc\rd\n\n\r\nlast\n")});
  EXPECT_THAT(got_, ElementsAre("a", "b", "c\rd", "", "", "last"));
}

TEST_F(ReadPass, BinaryBytesPassThrough) {
  std::string bin("x\0y\xff\xfe\x01", 6);
  feed({bin + "\n"});
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0], bin);
}

TEST_F(ReadPass, LineLengthLimit) {
  std::string fits(65535, 'a');
  std::string too_long(65536, 'b');
  feed({fits + "\n" + too_long + "\nnext\n"});
  ASSERT_EQ(got_.size(), 2u);
  EXPECT_EQ(got_[0], fits);
  EXPECT_EQ(got_[1], "next");
  EXPECT_EQ(fr_->offset, static_cast<int64_t>(65536 + 65537 + 5));
}

TEST_F(ReadPass, LongLineInOnePieceDroppedButJoinedAcrossPassesKept) {
  std::string line(70000, 'z');
  feed({line + "\nafter\n"});
  EXPECT_THAT(got_, ElementsAre("after"));
  got_.clear();
  feed({line.substr(0, 40000), line.substr(40000) + "\n"});
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0], line);
}

TEST_F(ReadPass, PartialLineHeldUntilItsLineFeed) {
  feed({"one\ntw"});
  EXPECT_THAT(got_, ElementsAre("one"));
  EXPECT_EQ(fr_->offset, 6);  // the held bytes are already counted
  feed({"o", "\r\n"});
  EXPECT_THAT(got_, ElementsAre("one", "two"));
  EXPECT_EQ(fr_->offset, 9);
  EXPECT_TRUE(fr_->partial.empty());
}

TEST_F(ReadPass, HeldPartOverLimitDropsTheWholeLine) {
  feed({std::string(60000, 'p'), std::string(6000, 'q'), "end\nnext\n"});
  EXPECT_THAT(got_, ElementsAre("next"));
}

TEST_F(ReadPass, HugeLineWithoutLineFeedKeepsMemoryBounded) {
  // 10 MB with no line feed, written in 1 MB pieces with a pass after each.
  std::string mb(1 << 20, 'g');
  for (int i = 0; i < 10; i++) feed({mb});
  EXPECT_TRUE(got_.empty());
  EXPECT_TRUE(fr_->skip);
  EXPECT_LE(fr_->partial.capacity(), 4 * LineReader::kSize);
  feed({"rest\nnext\n"});
  EXPECT_THAT(got_, ElementsAre("next"));
  EXPECT_EQ(fr_->offset, 10 * (1 << 20) + 10);
}

TEST_F(ReadPass, RestartDropsHeldState) {
  feed({"held"});
  ASSERT_EQ(fr_->partial, "held");
  ASSERT_EQ(::truncate(p_.c_str(), 0), 0);
  ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  fr_->restart();
  feed({"fresh\n"});
  EXPECT_THAT(got_, ElementsAre("fresh"));
  EXPECT_EQ(fr_->offset, 6);
}

// Everything below runs the real follower on its own thread with a short poll.
class TailTest : public ::testing::Test {
 protected:
  TempDir t_{"tailtest"};
  LogCapture log_{t_};
  Collector got_;
  std::string p_ = t_.file("access.log");
  static constexpr auto kPoll = 10ms;

  bool WaitLines(size_t n) {
    return WaitFor([&] { return got_.size() >= n; });
  }
  bool WaitLog(std::string_view needle, size_t n = 1) {
    return WaitFor([&] { return log_.count(needle) >= n; });
  }
};

TEST_F(TailTest, StartsAtEndUnlessFromStart) {
  std::string existing;
  for (int i = 0; i < 40; i++)
    existing += "existing line " + std::string(10, char('a' + i % 26)) + "\n";
  ASSERT_EQ(existing.size(), 1000u);
  AppendTo(p_, existing);
  {
    Follower f(p_, false, kPoll, got_.fn());
    ASSERT_TRUE(WaitLog("[tail] siguiendo " + p_ + " desde el byte 1000"));
    AppendTo(p_, "new\n");
    ASSERT_TRUE(WaitLines(1));
    f.stop();
    EXPECT_THAT(got_.lines(), ElementsAre("new"));
  }
  Collector all;
  Follower f(p_, true, kPoll, all.fn());
  ASSERT_TRUE(WaitLog("[tail] siguiendo " + p_ + " desde el byte 0"));
  ASSERT_TRUE(WaitFor([&] { return all.size() == 41; }));
  EXPECT_EQ(all.lines().back(), "new");
}

TEST_F(TailTest, MissingFileLoggedOnceThenReadFromStart) {
  Follower f(p_, false, kPoll, got_.fn());
  ASSERT_TRUE(WaitLog("no se puede abrir"));
  // Let at least one silent retry pass.
  std::this_thread::sleep_for(1500ms);
  AppendTo(p_, "first\nsecond\n");
  ASSERT_TRUE(WaitLines(2));
  EXPECT_THAT(got_.lines(), ElementsAre("first", "second"));
  EXPECT_EQ(log_.count("no se puede abrir"), 1u);
  EXPECT_TRUE(log_.has("[tail] no se puede abrir " + p_ + ": open " + p_ +
                       ": no such file or directory (reintentando)"));
  EXPECT_TRUE(log_.has("[tail] siguiendo " + p_ + " desde el byte 0"));
}

// While the path cannot be opened its line comes back every report_every
// (a minute by default), and the state says why; once the file is there,
// the state is following.
TEST_F(TailTest, MissingFileIsReportedAgainAndItsStateFollows) {
  InputState state(InputKind::kFile, p_, InputPhase::kWaiting);
  TailOptions options;
  options.state = &state;
  options.report_every = 1ms;  // every retry, a second apart
  EXPECT_EQ(kWaitingReportEvery, std::chrono::seconds(60));
  Follower f(p_, false, kPoll, got_.fn(), options);
  const std::string line = "[tail] no se puede abrir " + p_ + ": open " + p_ +
                           ": no such file or directory (reintentando)";
  ASSERT_TRUE(WaitFor([&] { return log_.count(line) >= 2; }));
  InputReading r = state.Read();
  EXPECT_EQ(r.phase, InputPhase::kWaiting);
  EXPECT_EQ(r.reason, "open " + p_ + ": no such file or directory");
  AppendTo(p_, "first\n");
  ASSERT_TRUE(WaitLines(1));
  r = state.Read();
  EXPECT_EQ(r.phase, InputPhase::kFollowing);
  EXPECT_EQ(r.reason, "");
}

// A directory at the path is waiting, with the reason its line gives.
TEST_F(TailTest, DirectoryAtPathIsWaiting) {
  ASSERT_EQ(::mkdir(p_.c_str(), 0755), 0);
  InputState state(InputKind::kFile, p_, InputPhase::kWaiting);
  TailOptions options;
  options.state = &state;
  Follower f(p_, true, kPoll, got_.fn(), options);
  ASSERT_TRUE(WaitLog("is a directory; reabriendo"));
  const InputReading r = state.Read();
  EXPECT_EQ(r.phase, InputPhase::kWaiting);
  EXPECT_EQ(r.reason, "read " + p_ + ": is a directory");
}

TEST_F(TailTest, CopyTruncate) {
  AppendTo(p_, "");
  Follower f(p_, false, kPoll, got_.fn());
  ASSERT_TRUE(WaitLog("desde el byte 0"));
  AppendTo(p_, "before one\nbefore two\n");
  ASSERT_TRUE(WaitLines(2));
  ASSERT_EQ(::truncate(p_.c_str(), 0), 0);
  ASSERT_TRUE(WaitLog("[tail] " + p_ + " truncado; leyendo desde el inicio"));
  AppendTo(p_, "after\n");
  ASSERT_TRUE(WaitLines(3));
  EXPECT_THAT(got_.lines(), ElementsAre("before one", "before two", "after"));
  EXPECT_EQ(log_.count("truncado"), 1u);
}

TEST_F(TailTest, RotationByRename) {
  AppendTo(p_, "");
  Follower f(p_, false, kPoll, got_.fn());
  ASSERT_TRUE(WaitLog("desde el byte 0"));
  AppendTo(p_, "old 1\n");
  ASSERT_TRUE(WaitLines(1));
  std::string moved = p_ + ".1";
  ASSERT_EQ(::rename(p_.c_str(), moved.c_str()), 0);
  AppendTo(moved, "old 2\nold 3\n");  // the writer still has the old file open
  AppendTo(p_, "");
  ASSERT_TRUE(WaitLog("[tail] " + p_ + ": archivo rotado; reabriendo"));
  ASSERT_TRUE(WaitLog("[tail] siguiendo " + p_ + " desde el byte 0", 2));
  AppendTo(p_, "new 1\n");
  ASSERT_TRUE(WaitLines(4));
  EXPECT_THAT(got_.lines(), ElementsAre("old 1", "old 2", "old 3", "new 1"));
  // Order in the log: rotation, then the new file's first line.
  auto lines = log_.lines();
  auto rot = std::find_if(lines.begin(), lines.end(), [](auto& l) {
    return l.find("archivo rotado") != l.npos;
  });
  ASSERT_NE(rot, lines.end());
  ASSERT_NE(std::next(rot), lines.end());
  EXPECT_THAT(*std::next(rot), HasSubstr("desde el byte 0"));
}

TEST_F(TailTest, RenamedAwayKeepsReadingMovedFile) {
  AppendTo(p_, "");
  Follower f(p_, false, kPoll, got_.fn());
  ASSERT_TRUE(WaitLog("desde el byte 0"));
  std::string moved = p_ + ".old";
  ASSERT_EQ(::rename(p_.c_str(), moved.c_str()), 0);
  for (int i = 0; i < 3; i++) {
    AppendTo(moved, "moved " + std::to_string(i) + "\n");
    ASSERT_TRUE(WaitLines(static_cast<size_t>(i + 1)));
    std::this_thread::sleep_for(
        3 * kPoll);  // several polls with nothing at the path
  }
  EXPECT_THAT(got_.lines(), ElementsAre("moved 0", "moved 1", "moved 2"));
  EXPECT_FALSE(log_.has("reabriendo"));
}

// Copy-truncate as logrotate does it, between two polls: lines appended
// after the follower's last read, the copy made, the live file truncated and
// a new line written. The lines that exist only in the copy are read from it,
// once; a file of another content under the copy's name is never read.
TEST_F(TailTest, CopyTruncateReadsTheRestOfTheCopy) {
  struct {
    const char* copy_name;
    bool copy_holds_what_was_read;
  } cases[] = {
      {"access.log.1", true},
      {"access.log-20261216", true},
      {"access.log.1", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.copy_name) +
                 (c.copy_holds_what_was_read ? "" : " (unrelated)"));
    TempDir t{"tailtest"};
    LogCapture log(t);
    Collector got;
    std::string p = t.file("access.log"), copy = t.file(c.copy_name);
    std::string first(100, 'a');
    AppendTo(p, "");
    // No wake-ups: the burst below falls between two polls.
    Follower f(p, false, 500ms, got.fn(), {.inotify = false});
    ASSERT_TRUE(WaitFor([&] { return log.has("desde el byte 0"); }));
    AppendTo(p, first + "\n");
    ASSERT_TRUE(WaitFor([&] { return got.size() == 1; }));
    AppendTo(p, "b\nc\n");
    if (c.copy_holds_what_was_read) {
      fs::copy_file(p, copy);
    } else {
      AppendTo(copy, std::string(100, 'z') + "\nb\nc\n");
    }
    ASSERT_EQ(::truncate(p.c_str(), 0), 0);
    AppendTo(p, "d\n");
    if (c.copy_holds_what_was_read) {
      ASSERT_TRUE(WaitFor([&] { return got.size() >= 4; }));
      std::this_thread::sleep_for(600ms);  // a further poll adds nothing
      EXPECT_THAT(got.lines(), ElementsAre(first, "b", "c", "d"));
      EXPECT_TRUE(log.has("[tail] " + p +
                          ": leído el resto de su copia rotada " + copy +
                          " (bytes 101 a 105)"));
    } else {
      ASSERT_TRUE(WaitFor([&] { return got.size() >= 2; }));
      std::this_thread::sleep_for(600ms);
      EXPECT_THAT(got.lines(), ElementsAre(first, "d"));
      EXPECT_FALSE(log.has("copia rotada"));
    }
    EXPECT_EQ(log.count("truncado; leyendo desde el inicio"), 1u);
  }
}

// A writer that reopens late: what it still appends to the renamed file
// after the new file took the path arrives, until the renamed file has been
// quiet for the grace period; then it is closed.
TEST_F(TailTest, RenamedFileReadDuringItsGracePeriod) {
  AppendTo(p_, "");
  Follower f(p_, false, kPoll, got_.fn(), {.grace = 400ms});
  ASSERT_TRUE(WaitLog("desde el byte 0"));
  AppendTo(p_, "old 1\n");
  ASSERT_TRUE(WaitLines(1));
  std::string moved = p_ + ".1";
  ASSERT_EQ(::rename(p_.c_str(), moved.c_str()), 0);
  AppendTo(p_, "new 1\n");
  ASSERT_TRUE(WaitLines(2));
  // Writes keep the renamed file in its grace period past its first 400 ms.
  for (int i = 2; i < 6; i++) {
    std::this_thread::sleep_for(150ms);
    AppendTo(moved, "old " + std::to_string(i) + "\n");
    ASSERT_TRUE(WaitLines(static_cast<size_t>(i + 1)));
  }
  AppendTo(p_, "new 2\n");
  ASSERT_TRUE(WaitLines(7));
  EXPECT_THAT(got_.lines(), ElementsAre("old 1", "new 1", "old 2", "old 3",
                                        "old 4", "old 5", "new 2"));
  ASSERT_TRUE(WaitFor([&] { return !FdOpenOn(moved); }));
  AppendTo(moved, "too late\n");
  AppendTo(p_, "new 3\n");
  ASSERT_TRUE(WaitLines(8));
  std::this_thread::sleep_for(5 * kPoll);
  EXPECT_EQ(got_.lines().back(), "new 3");
  EXPECT_EQ(got_.size(), 8u);
}

// With inotify, a line is read when it is written, not at the next poll.
TEST_F(TailTest, ChangesWakeTheFollowerBeforeThePoll) {
  AppendTo(p_, "");
  Follower f(p_, false, 1h, got_.fn());
  ASSERT_TRUE(WaitLog("desde el byte 0"));
  AppendTo(p_, "at once\n");
  ASSERT_TRUE(WaitLines(1));
  // A rotation by rename is noticed at once too.
  ASSERT_EQ(::rename(p_.c_str(), (p_ + ".1").c_str()), 0);
  AppendTo(p_, "next\n");
  ASSERT_TRUE(WaitLines(2));
  EXPECT_THAT(got_.lines(), ElementsAre("at once", "next"));
  EXPECT_LT(f.stop(), 5s);
}

TEST_F(TailTest, SymlinkSwitchedCountsAsRotation) {
  std::string a = t_.file("a.log"), b = t_.file("b.log"),
              link = t_.file("current.log");
  AppendTo(a, "in a\n");
  AppendTo(b, "in b 1\nin b 2\n");
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  Follower f(link, true, kPoll, got_.fn());
  ASSERT_TRUE(WaitLines(1));
  std::string tmp = t_.file("next.lnk");
  ASSERT_EQ(::symlink(b.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WaitLines(3));
  EXPECT_THAT(got_.lines(), ElementsAre("in a", "in b 1", "in b 2"));
  EXPECT_TRUE(log_.has("[tail] " + link + ": archivo rotado; reabriendo"));
}

// A link pointed back at a file still in its grace period: the new follow
// reads that file from its start (as after any switch) and the grace reading
// of it ends, so what is appended afterwards arrives once.
TEST_F(TailTest, SymlinkPointedBackEndsTheGraceOfItsTarget) {
  std::string a = t_.file("a.log"), b = t_.file("b.log"),
              link = t_.file("current.log"), tmp = t_.file("next.lnk");
  AppendTo(a, "in a\n");
  AppendTo(b, "in b\n");
  ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
  Follower f(link, true, kPoll, got_.fn());
  ASSERT_TRUE(WaitLines(1));
  for (const std::string& target : {b, a}) {
    ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WaitLog("archivo rotado", target == b ? 1 : 2));
  }
  ASSERT_TRUE(WaitLines(3));
  AppendTo(a, "more a\n");
  ASSERT_TRUE(WaitLines(4));
  std::this_thread::sleep_for(10 * kPoll);
  EXPECT_THAT(got_.lines(), ElementsAre("in a", "in b", "in a", "more a"));
}

TEST_F(TailTest, StopDuringPauseIsQuietAndClosesTheFile) {
  AppendTo(p_, "x\n");
  Follower f(p_, false, 1h, got_.fn());
  ASSERT_TRUE(WaitLog("siguiendo"));
  ASSERT_TRUE(FdOpenOn(p_));
  size_t before = log_.lines().size();
  EXPECT_LT(f.stop(), 5s);
  EXPECT_EQ(log_.lines().size(), before);
  EXPECT_FALSE(FdOpenOn(p_));
}

TEST_F(TailTest, StopDuringRetryPause) {
  Follower f(p_, false, kPoll, got_.fn());
  ASSERT_TRUE(WaitLog("no se puede abrir"));
  size_t before = log_.lines().size();
  EXPECT_LT(f.stop(), 500ms);  // well inside the one-second retry pause
  EXPECT_EQ(log_.lines().size(), before);
}

TEST_F(TailTest, ZeroPollStillDeliversAndStops) {
  AppendTo(p_, "");
  Follower f(p_, false, 0ns, got_.fn());
  ASSERT_TRUE(WaitLog("siguiendo"));
  AppendTo(p_, "a\nb\n");
  ASSERT_TRUE(WaitLines(2));
  EXPECT_LT(f.stop(), 5s);
  EXPECT_THAT(got_.lines(), ElementsAre("a", "b"));
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(TailTest, DirectoryAtPathIsPacedAndRecovers) {
  ASSERT_EQ(::mkdir(p_.c_str(), 0755), 0);
  double cpu0 = CpuSeconds();
  Follower f(p_, true, kPoll, got_.fn());
  ASSERT_TRUE(WaitLog("[tail] " + p_ + ": read " + p_ +
                      ": is a directory; reabriendo"));
  std::this_thread::sleep_for(
      2200ms);  // two more attempts, each failing the same way
  // The first attempt is reported in full; its repeats neither spin nor log.
  EXPECT_EQ(log_.count("reabriendo"), 1u);
  EXPECT_EQ(log_.count("siguiendo"), 1u);
  EXPECT_LT(CpuSeconds() - cpu0, 0.5);

  // Once a file takes the directory's place it is followed from byte 0 and
  // announced again.
  ASSERT_EQ(::rmdir(p_.c_str()), 0);
  AppendTo(p_, "back\n");
  ASSERT_TRUE(WaitLines(1));
  EXPECT_THAT(got_.lines(), ElementsAre("back"));
  ASSERT_TRUE(WaitLog("[tail] siguiendo " + p_ + " desde el byte 0", 2));
}

// What the follower reports to an observer: failed opens while the path is
// missing, an over-long line, a truncation and a rotation, once each.
TEST_F(TailTest, ObserverHearsOfEachEvent) {
  struct Counts : FollowObserver {
    std::atomic<int> rotated{0}, truncated{0}, failed{0}, long_lines{0};
    void Rotated() override { ++rotated; }
    void Truncated() override { ++truncated; }
    void ReopenFailed() override { ++failed; }
    void LongLineDropped() override { ++long_lines; }
  } counts;
  std::jthread th([&, fn = got_.fn()](std::stop_token st) {
    TailOptions options;
    options.observer = &counts;
    Tail(st, p_, false, kPoll, fn, options);
  });
  ASSERT_TRUE(WaitFor([&] { return counts.failed >= 1; }));
  AppendTo(p_, std::string(LineReader::kSize + 10, 'x') + "\nshort\n");
  ASSERT_TRUE(WaitLines(1));
  EXPECT_EQ(counts.long_lines, 1);
  ASSERT_EQ(::truncate(p_.c_str(), 0), 0);
  AppendTo(p_, "after truncation\n");
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(counts.truncated, 1);
  ASSERT_EQ(::rename(p_.c_str(), (p_ + ".1").c_str()), 0);
  AppendTo(p_, "after rotation\n");
  ASSERT_TRUE(WaitLines(3));
  EXPECT_EQ(counts.rotated, 1);
  EXPECT_THAT(got_.lines(),
              ElementsAre("short", "after truncation", "after rotation"));
  const int failed = counts.failed;
  th.request_stop();
  th.join();
  EXPECT_EQ(counts.failed, failed);  // none once the file was there
  EXPECT_EQ(counts.long_lines, 1);
  EXPECT_EQ(counts.truncated, 1);
}

TEST_F(TailTest, DeviceAtPathIsReportedOnceAndNeverSpun) {
  // /dev/zero reads as endless bytes without a line feed: followed as a
  // file it would keep a core busy forever.
  ASSERT_EQ(::symlink("/dev/zero", p_.c_str()), 0);
  double cpu0 = CpuSeconds();
  Follower f(p_, false, kPoll, got_.fn());
  ASSERT_TRUE(WaitLog("[tail] " + p_ + ": open " + p_ +
                      ": not a log file (character device); reabriendo"));
  std::this_thread::sleep_for(2200ms);  // two more attempts at the slow pace
  EXPECT_EQ(log_.count("reabriendo"), 1u);
  EXPECT_EQ(log_.count("siguiendo"), 0u);
  EXPECT_EQ(got_.size(), 0u);
  EXPECT_LT(CpuSeconds() - cpu0, 0.5);

  // A file in its place is followed from byte 0.
  ASSERT_EQ(::unlink(p_.c_str()), 0);
  AppendTo(p_, "back\n");
  ASSERT_TRUE(WaitLines(1));
  EXPECT_THAT(got_.lines(), ElementsAre("back"));
}

TEST_F(TailTest, FileOfReportedSizeZeroIsNotTakenForTruncated) {
  // Files under /proc report a size of 0 whatever they hold.
  Follower f("/proc/self/status", true, kPoll, got_.fn());
  ASSERT_TRUE(WaitLines(5));
  std::this_thread::sleep_for(100ms);
  const size_t first = got_.size();
  std::this_thread::sleep_for(300ms);  // some thirty polls
  EXPECT_EQ(log_.count("truncado"), 0u);
  EXPECT_LT(got_.size(), 2 * first);  // never read again from byte 0
}

}  // namespace
}  // namespace stormtap
