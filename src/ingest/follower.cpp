#include "ingest/follower.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "base/error_text.h"
#include "base/log.h"
#include "base/wait.h"
#include "ingest/file_watch.h"
#include "ingest/gzip_lines.h"
#include "ingest/input_state.h"

namespace stormtap {
namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);

// Files that can never be a log: character and block devices (endless
// zeros, a terminal, a disk) and sockets. Anything else may be read:
// regular files, and named pipes, which a writer may feed.
absl::Status LogFileKind(std::string_view path, const struct stat& st) {
  const char* kind = S_ISCHR(st.st_mode)    ? "character device"
                     : S_ISBLK(st.st_mode)  ? "block device"
                     : S_ISSOCK(st.st_mode) ? "socket"
                                            : nullptr;
  if (kind == nullptr) return absl::OkStatus();
  std::string message = "open ";
  message.append(path).append(": not a log file (").append(kind).append(")");
  return absl::FailedPreconditionError(message);
}

// True for a file of a file system whose files are made up as they are read
// (/proc, /sys): they report a size of 0 whatever they hold.
bool SizeIsMadeUp(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

}  // namespace

absl::Status OsError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message.append(" ").append(path).append(": ").append(ErrnoText(err));
  return absl::Status(absl::ErrnoToStatusCode(err), message);
}

std::string_view TrimEol(std::string_view b) {
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r'))
    b.remove_suffix(1);
  return b;
}

LineReader::LineReader(int fd, ReadWindow* window)
    : fd_(fd), window_(window), buf_(new char[kSize]) {}

void LineReader::Keep(size_t upto) {
  if (window_ != nullptr && upto > kept_)
    window_->Append(std::string_view(buf_.get() + kept_, upto - kept_));
  kept_ = upto;
}

void LineReader::reset() {
  Keep(start_);
  start_ = end_ = kept_ = 0;
}

LineReader::Result LineReader::ReadLine() {
  size_t scanned = start_;
  for (;;) {
    if (const void* nl =
            std::memchr(buf_.get() + scanned, '\n', end_ - scanned)) {
      size_t stop =
          static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
      std::string_view out(buf_.get() + start_, stop - start_);
      start_ = stop;
      return {out, Outcome::kLine};
    }
    if (end_ - start_ == kSize) {
      std::string_view out(buf_.get(), kSize);
      Keep(end_);
      start_ = end_ = kept_ = 0;
      return {out, Outcome::kFull};
    }
    // Keep the unreturned bytes at the front and read behind them.
    if (start_ > 0) {
      Keep(start_);
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = kept_ = 0;
    }
    scanned = end_;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.get() + end_, kSize - end_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      std::string_view out(buf_.get() + start_, end_ - start_);
      Keep(end_);
      start_ = end_ = kept_ = 0;
      return {out, n < 0 ? Outcome::kError : Outcome::kEof, err};
    }
    end_ += static_cast<size_t>(n);
  }
}

absl::Status FileReading::ReadPass(const LineFunc& on_line,
                                   const std::function<void()>& before) {
  bool announced = !before;
  for (;;) {
    auto r = reader.ReadLine();
    offset += static_cast<int64_t>(r.bytes.size());
    switch (r.outcome) {
      case LineReader::Outcome::kLine: {
        if (skip) {
          skip = false;
          partial.clear();
          continue;
        }
        // The line is handed over as a view into the reader's buffer (or
        // into the held partial line): nothing is copied per line.
        std::string_view whole = r.bytes;
        if (!partial.empty()) {
          partial.append(r.bytes);
          whole = partial;
        }
        if (!announced) {
          before();
          announced = true;
        }
        if (position != nullptr) {
          position->dev = dev;
          position->ino = ino;
          position->offset = offset - static_cast<int64_t>(whole.size());
          position->end = offset;
        }
        on_line(TrimEol(whole));
        partial.clear();
        continue;
      }
      case LineReader::Outcome::kFull:
        if (!skip && observer) observer->LongLineDropped();
        skip = true;
        partial.clear();
        continue;
      case LineReader::Outcome::kEof:
        if (!skip) {
          partial.append(r.bytes);
          if (partial.size() > LineReader::kSize) {
            if (observer) observer->LongLineDropped();
            skip = true;
            partial.clear();
          }
        }
        return absl::OkStatus();
      case LineReader::Outcome::kError:
        return OsError("read", path, r.err);
    }
  }
}

void FileReading::restart() {
  offset = 0;
  reader.reset();
  window.Clear();
  partial.clear();
  skip = false;
}

// Files that have left the followed path, read on for a grace period so that
// what a late writer still appends to them is delivered. Each owns a
// duplicate of the descriptor the follow had, and its reading state.
class RenamedFiles {
 public:
  using Clock = std::chrono::steady_clock;

  RenamedFiles(FileWatch* watch, const TailOptions& options)
      : watch_(watch), options_(options) {}
  ~RenamedFiles() {
    while (!files_.empty()) Drop();
  }
  RenamedFiles(const RenamedFiles&) = delete;
  RenamedFiles& operator=(const RenamedFiles&) = delete;

  // Takes over the reading of fd, which has just left the path and been read
  // to its end: the grace period starts now. When max_renamed files are in
  // theirs already, the oldest is read a last time and closed.
  void Adopt(int fd, FileReading& state, const LineFunc& on_line) {
    if (options_.max_renamed == 0 || options_.grace <= Clock::duration::zero())
      return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;  // no descriptor left: the grace is skipped
    if (files_.size() >= options_.max_renamed) {
      (void)files_.front().reading->ReadPass(on_line);  // its last lines
      Drop();
    }
    auto reading =
        std::make_unique<FileReading>(copy, state.offset, state.path);
    reading->partial = std::move(state.partial);
    reading->skip = state.skip;
    reading->position = state.position;
    reading->dev = state.dev;
    reading->ino = state.ino;
    files_.push_back(
        {copy, st.st_dev, st.st_ino, std::move(reading), Clock::now()});
    if (watch_ != nullptr) watch_->Add(copy);
  }

  // The path names one of the files again (a symlink pointed back, a file
  // renamed back): the follow that opens it reads it from its start, so its
  // grace ends here.
  void Forget(dev_t dev, ino_t ino) {
    for (size_t i = 0; i < files_.size();) {
      if (files_[i].dev == dev && files_[i].ino == ino) {
        Drop(i);
      } else {
        ++i;
      }
    }
  }

  // Delivers what each file has gained since the last pass, oldest file
  // first, and ends the grace of files quiet for the whole grace period (or
  // that cannot be read).
  void ReadAll(const LineFunc& on_line) {
    const auto now = Clock::now();
    for (size_t i = 0; i < files_.size();) {
      File& f = files_[i];
      const int64_t before = f.reading->offset;
      const bool ok = f.reading->ReadPass(on_line).ok();
      if (f.reading->offset != before) f.grew = now;
      if (!ok || now - f.grew >= options_.grace) {
        Drop(i);
      } else {
        ++i;
      }
    }
  }

  bool empty() const { return files_.empty(); }

 private:
  struct File {
    int fd;
    dev_t dev;
    ino_t ino;
    std::unique_ptr<FileReading> reading;
    Clock::time_point grew;  // the switch, then the last time it grew
  };

  void Drop(size_t i = 0) {
    if (watch_ != nullptr) watch_->Remove(files_[i].fd);
    ::close(files_[i].fd);  // read-only: nothing to lose on close
    files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  FileWatch* watch_;
  const TailOptions options_;
  std::deque<File> files_;
};

namespace {

// The live file has shrunk below what was read of it. When a rotated copy
// holds what was read, the rest of that copy is delivered: the lines written
// after the last read and before the truncation. What the copy ends with
// without a line feed is dropped, as a truncation drops it.
void ReadRotatedCopy(const std::string& path, dev_t dev, ino_t ino,
                     FileReading& fr, const LineFunc& on_line) {
  CopyQuery query;
  query.live_path = path;
  query.live_dev = dev;
  query.live_ino = ino;
  query.offset = fr.offset;
  query.window = fr.LastBytes();
  absl::StatusOr<RotatedCopy> copy = FindRotatedCopy(query);
  if (!copy.ok()) return;  // no copy: the lines after the last read are gone
  FileReading rest(copy->fd(), fr.offset, copy->path());
  rest.partial = std::move(fr.partial);
  rest.skip = fr.skip;
  // The copy holds the live file's bytes at the same offsets: its lines keep
  // the live file's identity, so that they are published under the ids they
  // would have had.
  rest.position = fr.position;
  rest.dev = fr.dev;
  rest.ino = fr.ino;
  (void)rest.ReadPass(on_line);  // a failed read ends the copy early
  Log("[tail] %s: leído el resto de su copia rotada %s (bytes %d a %d)", path,
      copy->path(), fr.offset, rest.offset);
}

// Pauses until the file changes (with wake-ups), poll passes or stop fires.
bool Pause(std::stop_token stop, FileWatch* watch, std::chrono::nanoseconds d) {
  return watch != nullptr ? watch->Wait(stop, d) : WaitFor(stop, d);
}

}  // namespace

absl::StatusOr<FollowEnd> Follow(std::stop_token stop, int fd,
                                 const std::string& path, bool from_start,
                                 std::chrono::nanoseconds poll,
                                 const LineFunc& on_line, FollowNotes* notes,
                                 const FollowShared& shared) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OsError("stat", path, errno);
  if (absl::Status kind = LogFileKind(path, st); !kind.ok()) return kind;
  int64_t offset = 0;
  if (!from_start) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return OsError("seek", path, errno);
    offset = end;
  }
  const dev_t dev = st.st_dev;
  const ino_t ino = st.st_ino;

  const int64_t start_offset = offset;
  auto announce = [&] {
    Log("[tail] siguiendo %s desde el byte %d", path, start_offset);
    if (notes && notes->state) notes->state->SetFollowing();
  };
  // When deferred, the line waits until something gets through: a reopen
  // that fails again at once then stays silent.
  bool pending = notes && notes->defer_announce;
  if (!pending) announce();

  // The open file wakes the pauses while this follow lasts.
  struct Unwatch {
    FileWatch* watch;
    int fd;
    ~Unwatch() {
      if (watch != nullptr) watch->Remove(fd);
    }
  } unwatch{shared.watch, fd};
  if (shared.watch != nullptr) shared.watch->Add(fd);

  FileReading fr(fd, offset, path);
  if (notes) {
    fr.observer = notes->observer;
    fr.position = notes->position;
  }
  fr.dev = static_cast<uint64_t>(dev);
  fr.ino = static_cast<uint64_t>(ino);
  // Files the kernel makes up as they are read (/proc, /sys) report a size
  // of 0 whatever they hold: their size says nothing about truncation.
  const bool sizeless = SizeIsMadeUp(fd);
  std::function<void()> before;
  if (pending)
    before = [&] {
      announce();
      pending = false;
    };
  for (;;) {
    if (absl::Status read =
            fr.ReadPass(on_line, pending ? before : std::function<void()>{});
        !read.ok())
      return read;
    if (pending) {
      announce();
      pending = false;
    }
    if (notes) notes->pass_completed = true;
    // The late lines of files renamed away, after what the live file had.
    if (shared.renamed != nullptr) shared.renamed->ReadAll(on_line);
    if (notes && notes->at_end) notes->at_end();

    if (!Pause(stop, shared.watch, poll)) return FollowEnd::kStopped;

    struct stat ps {};
    if (::stat(path.c_str(), &ps) != 0)
      continue;  // nothing at the path now: read on
    if (ps.st_dev != dev || ps.st_ino != ino) {
      // What reached the old file before the switch; later lines come
      // during its grace period. An error here changes nothing (and ends the
      // old file's reading): the new file is opened either way.
      if (fr.ReadPass(on_line).ok() && shared.renamed != nullptr)
        shared.renamed->Adopt(fd, fr, on_line);
      return FollowEnd::kRotated;
    }
    if (!sizeless && static_cast<int64_t>(ps.st_size) < fr.offset) {
      Log("[tail] %s truncado; leyendo desde el inicio", path);
      if (notes && notes->observer) notes->observer->Truncated();
      ReadRotatedCopy(path, dev, ino, fr, on_line);
      if (::lseek(fd, 0, SEEK_SET) < 0) return OsError("seek", path, errno);
      fr.restart();
    }
  }
}

namespace {

// A gzip log: its lines from the start (from_start), then finished; without
// from_start it is refused, since it never grows.
void ReadCompressed(std::stop_token stop, int fd, const std::string& path,
                    bool from_start, const LineFunc& on_line,
                    const TailOptions& options) {
  if (!from_start) {
    const std::string why =
        "log comprimido: no se puede seguir en vivo; léalo entero con "
        "-from-start o -replay";
    Log("[tail] %s: %s", path, why);
    if (options.state) options.state->SetFinished(why);
    return;
  }
  Log("[tail] leyendo %s entero (comprimido)", path);
  if (options.state) options.state->SetFollowing();
  const absl::Status read =
      ReadGzipLines(stop, fd, path, on_line, options.observer);
  if (stop.stop_requested()) return;
  if (options.at_end) options.at_end();
  if (!read.ok()) {
    const std::string why(read.message());
    Log("[tail] %s", why);
    if (options.state) options.state->SetFinished(why);
    return;
  }
  if (options.state) options.state->SetFinished();
}

}  // namespace

void Tail(std::stop_token stop, const std::string& path, bool from_start,
          std::chrono::nanoseconds poll, const LineFunc& on_line,
          const TailOptions& options) {
  FollowObserver* const observer = options.observer;
  InputState* const state = options.state;
  FileWatch watch(path, options.inotify);
  RenamedFiles renamed(&watch, options);
  const FollowShared shared{&watch, &renamed};
  // A pause between reopens still delivers the renamed files' late lines.
  auto retry_pause = [&] {
    const auto until = std::chrono::steady_clock::now() + kRetryPause;
    for (;;) {
      renamed.ReadAll(on_line);
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        return !stop.stop_requested();
      // With files in their grace period, their late lines are read at
      // least every poll (and at once when inotify reports them).
      const std::chrono::nanoseconds step =
          renamed.empty() ? left
                          : std::min<std::chrono::nanoseconds>(
                                left, std::max<std::chrono::nanoseconds>(
                                          poll, std::chrono::milliseconds(10)));
      if (!watch.Wait(stop, step)) return false;
    }
  };
  bool first = true;
  // A follow that ends with an error before any read pass got through (a
  // directory at the path, an unreadable file) would otherwise be retried
  // in a tight loop writing two log lines per attempt. Such reopens wait a
  // second, and a run of them failing the same way is reported once a
  // minute (once for good when the path names what can never be a log).
  // Reopens after rotation stay immediate.
  bool failing_fast = false;
  std::string last_fast_error;
  std::chrono::steady_clock::time_point last_fast_report{};
  // A run of opens that fail: reported at the first open of all and then
  // every report_every, or when its reason changes; a run that starts
  // later (a race with a rotation) is reported only once it lasts.
  bool open_failing = false;
  std::string last_open_error;
  std::chrono::steady_clock::time_point last_open_report{};

  for (;;) {
    if (stop.stop_requested()) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (observer) observer->ReopenFailed();
      const std::string why(OsError("open", path, err).message());
      if (state) state->SetWaiting(why);
      const auto now = std::chrono::steady_clock::now();
      bool report = first;
      if (!open_failing) {
        open_failing = true;
        last_open_error = why;
        last_open_report = now;
      } else if (why != last_open_error ||
                 now - last_open_report >= options.report_every) {
        report = true;
      }
      if (report) {
        Log("[tail] no se puede abrir %s: %s (reintentando)", path, why);
        last_open_error = why;
        last_open_report = now;
      }
      first = false;
      if (!retry_pause()) return;
      continue;
    }

    if (struct stat st{}; ::fstat(fd, &st) == 0)
      renamed.Forget(st.st_dev, st.st_ino);
    open_failing = false;
    // A compressed log does not grow: read whole from the start, or not at
    // all, and then finished.
    if (first && IsGzipLog(path, fd)) {
      ReadCompressed(stop, fd, path, from_start, on_line, options);
      ::close(fd);
      while (WaitFor(stop, std::chrono::hours(1))) {
      }
      return;
    }
    FollowNotes notes;
    notes.defer_announce = failing_fast;
    notes.state = state;
    notes.at_end = options.at_end;
    notes.observer = observer;
    notes.position = options.position;
    absl::StatusOr<FollowEnd> end =
        Follow(stop, fd, path, first ? from_start : true, poll, on_line, &notes,
               shared);
    first = false;
    ::close(fd);  // an error from closing changes nothing here
    if (stop.stop_requested()) return;
    if (end.ok() && *end == FollowEnd::kStopped) continue;
    if (observer) {
      if (end.ok()) {
        observer->Rotated();
      } else {
        observer->ReopenFailed();
      }
    }
    const std::string why =
        end.ok() ? kRotatedText : std::string(end.status().message());
    if (!end.ok() && state) state->SetWaiting(why);

    failing_fast = !notes.pass_completed;
    bool report = true;
    if (failing_fast) {
      auto now = std::chrono::steady_clock::now();
      // A path naming what can never be a log is reported once for as long
      // as it stays so; other repeated failures once a minute.
      const bool never_a_log =
          end.status().code() == absl::StatusCode::kFailedPrecondition;
      if (why == last_fast_error &&
          (never_a_log || now - last_fast_report < options.report_every)) {
        report = false;
      } else {
        last_fast_error = why;
        last_fast_report = now;
      }
    } else {
      last_fast_error.clear();
    }
    if (report) Log("[tail] %s: %s; reabriendo", path, why);
    if (failing_fast && !retry_pause()) return;
  }
}

}  // namespace stormtap
