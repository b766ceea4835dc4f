/*
 * Exercises FileWatch, whose Wait returns true once a change touches the watched path or a file
 * added by descriptor, or once its timeout passes, and returns false when a stop is requested. The
 * helpers append bytes, count this process's inotify descriptors through /proc/self/fd, and time
 * one Wait whose stop never comes, so a short wait means a change woke it. Each fixture test
 * starts with access.log holding one line, open for reading in fd_.
 */
#include "ingest/file_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.h"
namespace stormtap {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// O_CREAT lets even an empty write create the file, which the create-at-the-path case needs; a
// failed ASSERT ends the helper early.
void Append(const std::string& path, std::string_view bytes) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// inotify descriptors this process holds.
int InotifyFds() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With the error_code overload, a link that cannot be read comes back as an empty path, which
    // is not counted, instead of throwing.
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// How long a Wait with a long timeout took: far below the timeout when a
// change woke it.
Clock::duration Waited(FileWatch& w, std::chrono::nanoseconds timeout = 20s) {
  std::stop_source never;
  auto t0 = Clock::now();
  EXPECT_TRUE(w.Wait(never.get_token(), timeout));
  return Clock::now() - t0;
}

class FileWatchTest : public ::testing::Test {
 protected:
  TempDir t_{"watchtest"};
  std::string p_ = t_.file("access.log");
  int fd_ = -1;
  void SetUp() override {
    Append(p_, "first\n");
    fd_ = ::open(p_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
};

TEST_F(FileWatchTest, ChangesToTheFileOrItsNameWake) {
  struct {
    const char* what;
    std::function<void(const std::string&, const std::string&)> act;
  } cases[] = {
      {"append", [](auto& p, auto&) { Append(p, "more\n"); }},
      {"truncate",
       [](auto& p, auto&) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
      {"chmod", [](auto& p, auto&) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
      {"rename away",
       [](auto& p, auto& d) { fs::rename(p, d + "/access.log.1"); }},
      {"create at the path", [](auto& p, auto&) { Append(p, ""); }},
      {"delete", [](auto& p, auto&) { ASSERT_TRUE(fs::remove(p)); }},
      {"rename into the path",
       [](auto& p, auto& d) {
         Append(d + "/next", "");
         fs::rename(d + "/next", p);
       }},
  };
  FileWatch w(p_);
  ASSERT_TRUE(w.active());
  w.Add(fd_);
  // The cases run in order on one watch and build on each other: after the rename away the path
  // stays empty until the create, and the delete leaves it empty for the rename into it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act(p_, t_.dir.string());
    // The change happened before the wait: the wait ends at once.
    EXPECT_LT(Waited(w), 10s);
  }
}

TEST_F(FileWatchTest, OtherFilesInTheDirectoryDoNotWake) {
  FileWatch w(p_);
  w.Add(fd_);
  (void)Waited(w, 1ms);  // nothing pending
  // Appends to a sibling file and its rename must not wake the wait; lasting the full 300ms shows
  // that it timed out.
  Append(t_.file("error.log"), "x\n");
  Append(t_.file("error.log"), "y\n");
  fs::rename(t_.file("error.log"), t_.file("error.log.1"));
  EXPECT_GE(Waited(w, 300ms), 300ms);
}

TEST_F(FileWatchTest, RenamedFileStaysWatchedUntilRemoved) {
  FileWatch w(p_);
  w.Add(fd_);
  fs::rename(p_, t_.file("access.log.1"));
  (void)Waited(w);
  Append(t_.file("access.log.1"), "late\n");
  EXPECT_LT(Waited(w), 10s);

  // A second descriptor on the same file shares its watch: removing one
  // keeps the other awake.
  int fd2 = ::open(t_.file("access.log.1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd2, 0);
  w.Add(fd2);
  w.Remove(fd_);
  EXPECT_EQ(w.watched(), 1u);
  Append(t_.file("access.log.1"), "later\n");
  EXPECT_LT(Waited(w), 10s);
  // Once the last descriptor is removed, the file has no watch and no longer sits at the watched
  // path, so its append goes unseen.
  w.Remove(fd2);
  EXPECT_EQ(w.watched(), 0u);
  Append(t_.file("access.log.1"), "unwatched\n");
  EXPECT_GE(Waited(w, 300ms), 300ms);
  ::close(fd2);
}

TEST_F(FileWatchTest, StopEndsTheWaitAndWatchesAreBoundedAndReleased) {
  const int before = InotifyFds();
  {
    FileWatch w(p_);
    EXPECT_EQ(InotifyFds(), before + 1);
    std::vector<int> fds;
    // Every descriptor opens the same file, yet watched() stops at kMaxFiles rather than at one,
    // so it counts added descriptors and takes none past the bound.
    for (size_t i = 0; i < FileWatch::kMaxFiles + 3; i++) {
      fds.push_back(::open(p_.c_str(), O_RDONLY | O_CLOEXEC));
      w.Add(fds.back());
    }
    EXPECT_EQ(w.watched(), FileWatch::kMaxFiles);
    for (int fd : fds) w.Remove(fd), ::close(fd);

    std::stop_source src;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      src.request_stop();
    });
    auto t0 = Clock::now();
    // A stop requested after 50ms must end a one-hour wait with false; a token that is already
    // stopped gives false even with no time to wait.
    EXPECT_FALSE(w.Wait(src.get_token(), 1h));
    EXPECT_LT(Clock::now() - t0, 30s);
    EXPECT_FALSE(w.Wait(src.get_token(), 0ns));
  }
  // Leaving the scope destroyed the watch, which must have closed its one inotify descriptor.
  EXPECT_EQ(InotifyFds(), before);
}

TEST_F(FileWatchTest, WithoutInotifyWaitIsAPlainPause) {
  // With inotify off, Add records nothing and Wait only sleeps out its timeout, ignoring the
  // append, then returns true.
  FileWatch w(p_, /*enabled=*/false);
  EXPECT_FALSE(w.active());
  w.Add(fd_);
  EXPECT_EQ(w.watched(), 0u);
  Append(p_, "more\n");
  EXPECT_GE(Waited(w, 200ms), 200ms);
  EXPECT_TRUE(w.Wait(std::stop_source().get_token(), 0ns));
}

}  // namespace
}  // namespace stormtap
