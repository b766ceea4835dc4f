// The log follower: keeps reading one access-log file as its writer appends,
// cuts it into lines and hands each line to a callback, surviving a file that
// does not exist yet, truncation in place (reading on in the rotated copy
// when one holds what was read) and rotation by rename (reading on in the
// renamed file for a grace period). inotify wakes it as soon as the file
// changes; the poll interval is the fallback and the upper bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "ingest/bus.h"
#include "ingest/events.h"
#include "ingest/rotated_copy.h"

namespace stormtap {

using LineFunc = std::function<void(std::string_view)>;

// How a follow ends when nothing failed: stop fired, or the path has come to
// name another file (rotation), which is reopened at once.
enum class FollowEnd { kStopped, kRotated };

// How the log line about a rotation names it.
inline constexpr char kRotatedText[] = "archivo rotado";

// While a path cannot be opened, or keeps failing the same way once opened,
// its log line is repeated this often.
inline constexpr std::chrono::seconds kWaitingReportEvery{60};

class InputState;

// An operating-system error naming the operation and the path, e.g.
// "open /x.log: no such file or directory" (the errno text with its first
// letter lower-cased); its code is the errno's.
absl::Status OsError(std::string_view op, std::string_view path, int err);

// How a follower treats rotations and waits; the defaults are the program's.
struct TailOptions {
  // A file renamed away (or a symlink's former target) is read on for this
  // long after the path came to name another file, and until it has grown
  // nothing for this long: a writer that reopens its log late loses nothing.
  std::chrono::nanoseconds grace = std::chrono::seconds(5);
  // At most this many such files are read on at once; a further rotation
  // ends the grace of the oldest.
  size_t max_renamed = 4;
  // inotify wake-ups; without them every change waits for the next poll.
  bool inotify = true;
  // When set, runs after every read pass that reached the end of the file.
  std::function<void()> at_end = nullptr;
  // When set, hears of rotations, truncations, failed (re)opens and dropped
  // over-long lines; belongs to this follower alone.
  FollowObserver* observer = nullptr;
  // When set, told when the file is being followed and when the follower is
  // waiting for it, with the reason its log line gives.
  InputState* state = nullptr;
  // How often the log line of a path that cannot be followed is repeated.
  std::chrono::nanoseconds report_every = kWaitingReportEvery;
  // When set, holds where the line being handed to on_line was read (its
  // file and first byte) for as long as on_line runs; belongs to this
  // follower alone.
  LinePosition* position = nullptr;
};

// Follows path until stop fires. from_start applies to the first open only;
// every later open reads from byte 0. Lines reach on_line in file order,
// without their end-of-line bytes; the late lines of a renamed file come
// before or between those of the file that took its place. Failures are
// logged and retried: the follower ends only when stop fires. A path that
// cannot be opened is logged at the first attempt and then every
// options.report_every while it stays so; a run of failed reopens that
// starts later is logged once it has lasted that long.
void Tail(std::stop_token stop, const std::string& path, bool from_start,
          std::chrono::nanoseconds poll, const LineFunc& on_line,
          const TailOptions& options = {});

// b without its trailing line feeds and carriage returns.
std::string_view TrimEol(std::string_view b);

// Buffered reader over a file descriptor with a fixed 65,536-byte buffer,
// returning one line at a time as a view into its buffer (valid until the
// next call). End of file is not remembered: the next call reads again.
class LineReader {
 public:
  static constexpr size_t kSize = 65536;
  enum class Outcome { kLine, kFull, kEof, kError };
  struct Result {
    std::string_view bytes;  // consumed: the caller owns the count
    Outcome outcome;
    int err = 0;  // errno when outcome is error
  };

  // window, when given, is kept ending at the last byte returned: the
  // bytes reach it only when the buffer lets them go or on FlushWindow, so
  // that a line costs no copy.
  explicit LineReader(int fd, ReadWindow* window = nullptr);
  // Bytes up to and including the next line feed, or what the outcome says.
  Result ReadLine();
  // Drops buffered bytes, keeps the buffer; the next read starts at the
  // file's current position.
  void reset();
  // Brings the window up to the last byte returned.
  void FlushWindow() { Keep(start_); }

 private:
  // Hands the returned bytes before `upto` in the buffer to the window.
  void Keep(size_t upto);

  int fd_;
  ReadWindow* window_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0, end_ = 0;
  size_t kept_ = 0;  // the window holds the buffer's bytes before this
};

// Reading state of one open file: the reader, the read offset (bytes
// consumed), the last bytes consumed, the partial line held across passes and
// the skip flag set while the rest of an over-long line is being dropped.
struct FileReading {
  FileReading(int fd, int64_t offset, std::string path)
      : reader(fd, &window), offset(offset), path(std::move(path)) {}
  FileReading(const FileReading&) = delete;  // the reader points at window
  FileReading& operator=(const FileReading&) = delete;

  // Delivers every complete line the file holds beyond the read offset and
  // returns at its end: OK, or the failed read as OsError("read", path, ...).
  // before, when set, runs once just before the first line is handed to
  // on_line.
  absl::Status ReadPass(const LineFunc& on_line,
                        const std::function<void()>& before = {});
  // After truncation (the caller has seeked to 0): offset 0, nothing held.
  void restart();
  // The last bytes consumed (ReadWindow::bytes()).
  std::string_view LastBytes() {
    reader.FlushWindow();
    return window.bytes();
  }

  LineReader reader;
  int64_t offset;
  std::string path;   // for error messages
  ReadWindow window;  // ends at offset once the reader has flushed it
  std::string partial;
  bool skip = false;
  FollowObserver* observer = nullptr;  // told of each dropped over-long line
  // When set, filled with the file's identity (dev, ino below) and the
  // line's first byte before each line is handed over.
  LinePosition* position = nullptr;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// How Tail thins out reopens that fail again at once.
struct FollowNotes {
  bool defer_announce =
      false;  // in: write "siguiendo" only once a line or a pass gets through
  bool pass_completed =
      false;  // out: at least one read pass ended without error
  // in: runs after every read pass that reached the end of the file.
  std::function<void()> at_end = nullptr;
  FollowObserver* observer = nullptr;  // in: told of truncations, long lines
  // in: told that the file is followed when "siguiendo" is written.
  InputState* state = nullptr;
  // in: where each line handed over was read (TailOptions::position).
  LinePosition* position = nullptr;
};

class FileWatch;
class RenamedFiles;

// What a follow shares with the follows of the same path before and after
// it: the wake-ups and the renamed files still being read. Either may be
// null: no wake-ups (a plain pause) and no grace period.
struct FollowShared {
  FileWatch* watch = nullptr;
  RenamedFiles* renamed = nullptr;
};

// Follows one open file (never closes it) until stop fires during a pause
// (kStopped) or the path comes to name another file (kRotated); an error of a
// seek, a status query or a read ends it with that error. A device or a
// socket, which can never be a log, ends it before any read with a
// FailedPrecondition error. A file of /proc or /sys (they report a size of
// 0 whatever they hold) is never taken for truncated. A file it leaves goes to
// shared.renamed for its grace period.
absl::StatusOr<FollowEnd> Follow(std::stop_token stop, int fd,
                                 const std::string& path, bool from_start,
                                 std::chrono::nanoseconds poll,
                                 const LineFunc& on_line,
                                 FollowNotes* notes = nullptr,
                                 const FollowShared& shared = {});

}  // namespace stormtap
