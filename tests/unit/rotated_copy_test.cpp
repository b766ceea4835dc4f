#include "ingest/rotated_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "temp_dir.h"

namespace stormtap {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Sets a file's modification time seconds_ago seconds in the past.
void Age(const std::string& path, int seconds_ago) {
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = std::time(nullptr) - seconds_ago;
  times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string ReadRest(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++)
    s += "10.0.0." + std::to_string(i % 250) + " - - line " +
         std::to_string(i) + "\n";
  return s;
}

TEST(ReadWindow, KeepsTheLastBytesWhateverThePieces) {
  ReadWindow w;
  EXPECT_EQ(w.bytes(), "");
  std::string all;
  // Small pieces, then one larger than the window, then small again.
  for (int i = 0; i < 300; i++) {
    std::string piece = "piece " + std::to_string(i) + "\n";
    w.Append(piece);
    all += piece;
    ASSERT_EQ(w.bytes(),
              std::string_view(all).substr(
                  all.size() - std::min(all.size(), ReadWindow::kWindow)));
  }
  std::string big(ReadWindow::kWindow + 100, 'b');
  big.back() = 'e';
  w.Append(big);
  EXPECT_EQ(w.bytes(), big.substr(100));
  w.Append("x");
  EXPECT_EQ(w.bytes(), big.substr(101) + "x");
  w.Clear();
  EXPECT_EQ(w.bytes(), "");
}

TEST(IsRotatedName, NamesLogrotateGives) {
  struct {
    const char* name;
    bool want;
  } cases[] = {
      {"access.log.1", true},
      {"access.log.0", true},
      {"access.log.12", true},
      {"access.log-20261216", true},
      {"access.log-2026121614", true},
      {"access.log-20261216-1765900000", true},
      {"access.log_2026-12-16", true},
      {"access-20261216.log", true},  // dateext with extension .log
      {"access.log", false},
      {"access.log.1.gz", false},
      {"access.log-20261216.gz", false},
      {"access.log.1.xz", false},
      {"access.log.", false},
      {"access.log.x", false},
      {"access.log-2026", false},  // too few digits for a date
      {"access.log-old", false},
      {"access.log.1234567890", false},
      {"other.log.1", false},
      {"xaccess.log.1", false},
      {"access-20261216.log.gz", false},
      {"access-20261216.txt", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(IsRotatedName(c.name, "access.log"), c.want) << c.name;
  EXPECT_TRUE(IsRotatedName("log.1", "log"));
  EXPECT_FALSE(IsRotatedName("log-20261216.", "log."));
  EXPECT_FALSE(IsRotatedName(".1", ""));
}

// The live file was read up to offset_; a copy was made of it with more
// lines, then it was truncated.
class FindCopy : public ::testing::Test {
 protected:
  TempDir t_{"copytest"};
  std::string live_ = t_.file("access.log");
  std::string read_ = Lines(0, 200);  // what the follower consumed
  std::string more_ = Lines(200, 230);
  ReadWindow window_;
  struct stat live_st_ {};

  void SetUp() override {
    Write(live_, "");  // truncated already
    ASSERT_EQ(::stat(live_.c_str(), &live_st_), 0);
    window_.Append(read_);
  }
  CopyQuery Query() const {
    CopyQuery q;
    q.live_path = live_;
    q.live_dev = live_st_.st_dev;
    q.live_ino = live_st_.st_ino;
    q.offset = static_cast<int64_t>(read_.size());
    q.window = window_.bytes();
    return q;
  }
};

TEST_F(FindCopy, FoundByNameAndContentPositionedAtTheOffset) {
  for (const char* name :
       {"access.log.1", "access.log-20250101", "access.log-20250101-1735689600",
        "access-20250101.log"}) {
    SCOPED_TRACE(name);
    TempDir t{"copytest"};
    std::string live = t.file("access.log");
    Write(live, "");
    Write(t.file(name), read_ + more_);
    CopyQuery q = Query();
    q.live_path = live;
    auto copy = FindRotatedCopy(q);
    ASSERT_TRUE(copy.ok()) << copy.status();
    EXPECT_EQ(copy->path(), t.file(name));
    EXPECT_EQ(ReadRest(copy->fd()), more_);
  }
}

TEST_F(FindCopy, CopyHoldingExactlyTheBytesReadIsFoundWithNothingLeft) {
  Write(t_.file("access.log.1"), read_);
  auto copy = FindRotatedCopy(Query());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(ReadRest(copy->fd()), "");
}

TEST_F(FindCopy, OnlyAFileHoldingTheBytesReadIsACopy) {
  std::string other = read_;
  other[other.size() - 10] = '#';  // one byte differs inside the window
  struct {
    const char* what;
    const char* name;
    std::string content;
  } cases[] = {
      {"different bytes", "access.log.1", other + more_},
      {"shorter than the offset", "access.log.1", read_.substr(0, 1000)},
      {"compressed name", "access.log.1.gz", read_ + more_},
      {"unrelated name", "error.log.1", read_ + more_},
      {"no rotation suffix", "access.log.bak", read_ + more_},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(t_.file(c.name), c.content);
    auto copy = FindRotatedCopy(Query());
    EXPECT_TRUE(absl::IsNotFound(copy.status())) << copy.status();
    fs::remove(t_.file(c.name));
  }
}

TEST_F(FindCopy, NeverTheLiveFileNorAFileWhenNothingWasRead) {
  // The live file under a rotated name too (a hard link): not its own copy.
  Write(live_, read_ + more_);
  ASSERT_EQ(::link(live_.c_str(), t_.file("access.log.1").c_str()), 0);
  EXPECT_TRUE(absl::IsNotFound(FindRotatedCopy(Query()).status()));

  fs::remove(t_.file("access.log.1"));
  Write(t_.file("access.log.1"), read_ + more_);
  CopyQuery q = Query();
  q.offset = 0;
  q.window = {};
  EXPECT_TRUE(absl::IsNotFound(FindRotatedCopy(q).status()));
  // Missing directory: no copy, no failure of another kind.
  q = Query();
  q.live_path = t_.file("gone/access.log");
  EXPECT_TRUE(absl::IsNotFound(FindRotatedCopy(q).status()));
}

TEST_F(FindCopy, ContentDecidesAmongSeveralCandidates) {
  // The newer copies belong to other generations of the log; the older one
  // holds what was read.
  Write(t_.file("access.log.2"), read_ + more_);
  Age(t_.file("access.log.2"), 3600);
  Write(t_.file("access.log.1"), Lines(500, 800));
  Write(t_.file("access.log-20250101"), Lines(900, 1200));
  auto copy = FindRotatedCopy(Query());
  ASSERT_TRUE(copy.ok()) << copy.status();
  EXPECT_EQ(copy->path(), t_.file("access.log.2"));
  EXPECT_EQ(ReadRest(copy->fd()), more_);
}

TEST_F(FindCopy, WorkStaysBoundedInACrowdedDirectory) {
  // 3,000 unrelated files and 40 rotated names holding other bytes, all
  // newer than the real copy.
  Write(t_.file("access.log-20200101"), read_ + more_);
  Age(t_.file("access.log-20200101"), 7200);
  for (int i = 0; i < 3000; i++) Write(t_.file(absl::StrCat("x", i)), "");
  for (int i = 2; i < 42; i++)
    Write(t_.file(absl::StrCat("access.log.", i)),
          Lines(i * 1000, i * 1000 + 200));

  CopySearchStats stats;
  CopySearchLimits limits;
  auto copy = FindRotatedCopy(Query(), limits, &stats);
  // Only the newest candidates are compared: the real copy is too old.
  EXPECT_TRUE(absl::IsNotFound(copy.status()));
  EXPECT_LE(stats.checked, limits.max_checked);
  EXPECT_GE(stats.entries, 3000u);

  limits.max_entries = 100;
  stats = {};
  (void)FindRotatedCopy(Query(), limits, &stats);
  EXPECT_LE(stats.entries, 100u);

  // With the real copy among the newest it is found.
  Age(t_.file("access.log-20200101"), -60);
  stats = {};
  copy = FindRotatedCopy(Query(), CopySearchLimits{}, &stats);
  ASSERT_TRUE(copy.ok()) << copy.status();
  EXPECT_EQ(ReadRest(copy->fd()), more_);
}

}  // namespace
}  // namespace stormtap
