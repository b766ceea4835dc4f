// Wake-ups for a log follower: an inotify instance watching the followed
// path's directory (a file created, moved or deleted under the path's name)
// and the open files being read (written, truncated, attributes changed,
// moved, deleted). Wait ends at the first such change, so a new line is read
// at once; the poll interval stays the upper bound, and where inotify is
// missing or says nothing (network file systems) Wait is a plain pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace stormtap {

class FileWatch {
 public:
  // At most this many open files are watched at once; more are left to the
  // poll interval.
  static constexpr size_t kMaxFiles = 8;

  // Watches the directory of path for changes to the entry named like path.
  // Without inotify (or with enabled false) the watch is inactive.
  explicit FileWatch(const std::string& path, bool enabled = true);
  // Releases every watch with the inotify descriptor.
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Whether changes wake Wait (inotify set up on the directory).
  bool active() const { return inotify_fd_ >= 0; }

  // Also watches the open file fd, whatever its name becomes. Ignored when
  // inactive or when kMaxFiles files are already watched.
  void Add(int fd);
  // Stops watching fd (before it is closed).
  void Remove(int fd);
  // Files watched now.
  size_t watched() const { return files_.size(); }

  // Waits until something watched changes, timeout passes or stop fires.
  // False only when stop fired. A change that happened since the previous
  // Wait ends the next one at once.
  bool Wait(std::stop_token stop, std::chrono::nanoseconds timeout);

 private:
  // Reads the pending events: true when one of them matters.
  bool Drain();

  struct Watched {
    int fd;
    int wd;
  };

  int inotify_fd_ = -1;
  int wake_fd_ = -1;  // eventfd written when stop fires
  int dir_wd_ = -1;
  std::string name_;  // the entry watched in the directory
  std::vector<Watched> files_;
};

}  // namespace stormtap
