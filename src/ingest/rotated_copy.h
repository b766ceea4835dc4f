// Finding the copy a rotation left of a log file that was truncated in place
// ("copytruncate"): the follower keeps the last bytes it consumed, and when
// the live file shrinks it asks FindRotatedCopy for a file in the same
// directory, named as logrotate names its copies, that holds those very bytes
// at those very offsets. Only such a file is read on from the follower's
// offset; any other is left alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"

namespace stormtap {

// The last bytes consumed from a file, at most kWindow of them, ending at the
// read offset. Memory stays below 2 * kWindow whatever is appended.
class ReadWindow {
 public:
  static constexpr size_t kWindow = 4096;

  // Bytes just consumed, in file order.
  void Append(std::string_view bytes);
  // Nothing consumed (a restart at offset 0).
  void Clear() { buf_.clear(); }
  // The window: the last min(kWindow, consumed) bytes.
  std::string_view bytes() const;

 private:
  std::string buf_;
};

// Whether name is one logrotate gives a rotated copy of base, uncompressed:
// "base.N" (N digits), "base-DATE" or "base_DATE" with DATE made of digits,
// '-' and '_' and holding at least 8 digits (dateext, any dateformat of
// numbers), or "stem-DATE.ext" for a base "stem.ext" (dateext with
// extension). Compressed copies ("base.1.gz") never match.
bool IsRotatedName(std::string_view name, std::string_view base);

// An open rotated copy. Owns its descriptor.
class RotatedCopy {
 public:
  RotatedCopy(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  RotatedCopy(RotatedCopy&& other) noexcept
      : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  RotatedCopy& operator=(RotatedCopy&& other) noexcept;
  RotatedCopy(const RotatedCopy&) = delete;
  RotatedCopy& operator=(const RotatedCopy&) = delete;
  ~RotatedCopy();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// What the search looks for.
struct CopyQuery {
  std::string live_path;  // the followed path; its directory is searched
  dev_t live_dev = 0;     // the live file itself is never its own copy
  ino_t live_ino = 0;
  int64_t offset = 0;       // bytes consumed from the live file
  std::string_view window;  // the last of them (ReadWindow::bytes())
};

// Limits that keep a search cheap in a directory of many files.
struct CopySearchLimits {
  size_t max_entries = 20000;  // directory entries looked at
  size_t max_checked = 8;      // candidates opened and compared, newest first
};

// What one search did, for tests and the log.
struct CopySearchStats {
  size_t entries = 0;  // directory entries looked at
  size_t checked = 0;  // candidates opened and compared
};

// Looks in the directory of query.live_path for the rotated copy of the file
// read up to query.offset: a file with a rotated name (IsRotatedName), other
// than the live file, at least query.offset bytes long, holding
// query.window at [offset - window size, offset). Names tried directly
// first ("NAME.1", "NAME-YYYYMMDD" of today and yesterday), then the
// directory is scanned within limits. The copy comes back open, positioned
// at query.offset. NotFoundError when there is none, when nothing has been
// read yet (an empty window proves nothing), or when the directory cannot be
// read.
absl::StatusOr<RotatedCopy> FindRotatedCopy(const CopyQuery& query,
                                            const CopySearchLimits& limits = {},
                                            CopySearchStats* stats = nullptr);

}  // namespace stormtap
