/*
 * Sleeps until a timeout, a stop request or an inotify event that concerns one followed path. The
 * constructor watches the path's directory for its name, and Add and Remove manage per-descriptor
 * watches. Drain reads every pending event and reports whether any concerned the path or its
 * files. Wait polls an eventfd, written on stop, alongside the inotify descriptor.
 */
#include "ingest/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/wait.h"

namespace stormtap {
namespace {

constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

FileWatch::FileWatch(const std::string& path, bool enabled) {
  // The eventfd is made even when watching is disabled, so Wait can still be woken on stop.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!enabled || wake_fd_ < 0) return;
  const size_t slash = path.rfind('/');
  // The directory is "." for a bare name and "/" for a file at the root; for example, "/var/log/x"
  // watches "/var/log" for the name "x".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return;
  dir_wd_ = ::inotify_add_watch(inotify_fd_, dir.c_str(), kDirEvents);
  // A failed directory watch closes the inotify descriptor and leaves inotify_fd_ at -1.
  if (dir_wd_ < 0) {
    ::close(inotify_fd_);
    inotify_fd_ = -1;
  }
}

FileWatch::~FileWatch() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);  // drops every watch
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FileWatch::Add(int fd) {
  if (!active() || files_.size() >= kMaxFiles) return;
  // The descriptor's entry in /proc names the open file whatever its name.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(inotify_fd_, proc.c_str(), kFileEvents);
  if (wd >= 0) files_.push_back({fd, wd});
}

void FileWatch::Remove(int fd) {
  auto it = std::find_if(files_.begin(), files_.end(),
                         [fd](const Watched& w) { return w.fd == fd; });
  if (it == files_.end()) return;
  const int wd = it->wd;
  files_.erase(it);
  // Two descriptors on one file share its watch.
  if (std::none_of(files_.begin(), files_.end(),
                   [wd](const Watched& w) { return w.wd == wd; }))
    (void)::inotify_rm_watch(inotify_fd_, wd);  // gone already: nothing to do
}

bool FileWatch::Drain() {
  bool relevant = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return relevant;  // EAGAIN: drained
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      // Each record is the fixed header followed by ev.len bytes of name, so the next record
      // starts past both.
      at += sizeof ev + ev.len;
      const int wd = ev.wd;
      const auto is_this = [wd](const Watched& w) { return w.wd == wd; };
      // A queue overflow may have lost events about the path, so it counts as relevant.
      if (ev.mask & IN_Q_OVERFLOW) {
        relevant = true;
      } else if (wd == dir_wd_) {
        // Self events carry no name; the others name the entry.
        if (ev.len == 0 || name_ == name) relevant = true;
        // IN_IGNORED means the directory's watch is gone; clearing dir_wd_ keeps later events from
        // being matched to it.
        if (ev.mask & IN_IGNORED) dir_wd_ = -1;
      } else if (std::any_of(files_.begin(), files_.end(), is_this)) {
        relevant = true;
        // The file is gone: its watch with it.
        if (ev.mask & IN_IGNORED) std::erase_if(files_, is_this);
      }
    }
  }
}

bool FileWatch::Wait(std::stop_token stop, std::chrono::nanoseconds timeout) {
  if (stop.stop_requested()) return false;
  // A zero or negative timeout only empties the event queue and reports true.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    if (active()) (void)Drain();
    return true;
  }
  if (wake_fd_ < 0) return WaitFor(stop, timeout);
  const int wake = wake_fd_;
  // On stop, the callback writes the eventfd, so ppoll returns at once instead of sleeping to its
  // deadline.
  std::stop_callback on_stop(stop, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);  // full only if already woken
  });
  using Clock = std::chrono::steady_clock;
  // Waited in steps of at most a day so that huge timeouts cannot overflow
  // the clock arithmetic.
  const auto max_step = std::chrono::nanoseconds(std::chrono::hours(24));
  for (;;) {
    const auto step = std::min(timeout, max_step);
    const auto until = Clock::now() + step;
    for (;;) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const struct timespec ts {
        static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
      };
      pollfd fds[2] = {{wake, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
      const int r = ::ppoll(fds, active() ? 2 : 1, &ts, nullptr);
      if (stop.stop_requested()) return false;
      // A ppoll error other than EINTR ends the wait with a plain WaitFor for what is left of the
      // current step.
      if (r < 0 && errno != EINTR) return WaitFor(stop, left);
      // Events that concern nothing followed are drained, and the wait goes on until the step's
      // deadline.
      if (r > 0 && (fds[1].revents & POLLIN) && Drain()) return true;
    }
    // For example, a 30-hour timeout runs one 24-hour step and then one of 6 hours.
    timeout -= step;
    if (timeout <= std::chrono::nanoseconds::zero()) return true;
  }
}

}  // namespace stormtap
