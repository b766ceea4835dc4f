/*
 * Finds a rotated copy of a followed log that still holds the bytes last read from it, so reading
 * can go on from the same offset in that copy. Search first tries the usual names (".1", then
 * today's and yesterday's "-YYYYMMDD"). It then scans the directory for names IsRotatedName
 * accepts, keeps the newest by mtime, and checks each one: a regular file, not the live file's
 * inode, at least offset bytes long, whose bytes just before offset equal the query window. A
 * match returns as a RotatedCopy positioned at offset, and stats count directory entries read and
 * files opened against the limits.
 */
#include "ingest/rotated_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace stormtap {

// A chunk at least kWindow long replaces the buffer with its last kWindow bytes, since nothing
// before them could stay in the window.
void ReadWindow::Append(std::string_view bytes) {
  if (bytes.size() >= kWindow) {
    buf_.assign(bytes.substr(bytes.size() - kWindow));
    return;
  }
  buf_.append(bytes);
  // Trimmed only once it has doubled, so each byte is moved at most once.
  if (buf_.size() >= 2 * kWindow) buf_.erase(0, buf_.size() - kWindow);
}

// Between trims buf_ may hold up to 2*kWindow-1 bytes, so the view drops all but the last kWindow.
std::string_view ReadWindow::bytes() const {
  std::string_view b = buf_;
  if (b.size() > kWindow) b.remove_prefix(b.size() - kWindow);
  return b;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "-DATE" or "_DATE": digits, '-' and '_', at least 8 digits.
bool IsDateSuffix(std::string_view s) {
  // Example: "-20261217" is 9 bytes with 8 digits and passes; "_2026-12-17" passes with 8 digits;
  // "-2026" fails on length.
  if (s.size() < 9 || (s[0] != '-' && s[0] != '_')) return false;
  size_t digits = 0;
  for (char c : s.substr(1)) {
    if (IsDigit(c)) {
      ++digits;
    } else if (c != '-' && c != '_') {
      return false;
    }
  }
  return digits >= 8;
}

// ".N": one to nine digits.
bool IsNumberSuffix(std::string_view s) {
  // A length of 2 to 10 leaves one to nine digits after the dot: ".1" and ".123456789" pass, "."
  // and ".log" fail.
  if (s.size() < 2 || s.size() > 10 || s[0] != '.') return false;
  return std::all_of(s.begin() + 1, s.end(), IsDigit);
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);  // read-only: nothing to lose on close
}

// "-YYYYMMDD" of the local day t falls in.
std::string DaySuffix(time_t t) {
  struct tm tm {};
  // An empty result leaves the candidate name equal to base_, which Run skips.
  if (::localtime_r(&t, &tm) == nullptr) return {};
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "-%Y%m%d", &tm);
  return std::string(buf, n);
}

// A short read carries on at the advanced offset and EINTR retries; an error or end of file before
// n bytes gives false.
bool PreadFull(int fd, char* out, size_t n, int64_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, out, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

class Search {
 public:
  Search(const CopyQuery& q, const CopySearchLimits& limits,
         CopySearchStats& stats)
      : q_(q), limits_(limits), stats_(stats) {}

  absl::StatusOr<RotatedCopy> Run() {
    // The window must be non-empty and fit before offset, because it is compared with the bytes
    // starting at offset minus its size.
    if (q_.offset <= 0 || q_.window.empty() ||
        static_cast<int64_t>(q_.window.size()) > q_.offset)
      return absl::NotFoundError("nothing read to recognise a copy by");
    const size_t slash = q_.live_path.rfind('/');
    // Example: "/var/log/a.log" gives dir "/var/log" and base "a.log"; "/a.log" gives "/"; "a.log"
    // gives ".".
    dir_ = slash == std::string::npos ? "."
           : slash == 0               ? "/"
                                      : q_.live_path.substr(0, slash);
    base_ = slash == std::string::npos ? q_.live_path
                                       : q_.live_path.substr(slash + 1);
    if (base_.empty()) return absl::NotFoundError("no file name");
    // Every later stat and open is made relative to this descriptor; the destructor closes it on
    // every return.
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return absl::NotFoundError("directory not readable");

    // The usual names first: no directory scan when one of them is it.
    const time_t now = std::time(nullptr);
    for (const std::string& name : {base_ + ".1", base_ + DaySuffix(now),
                                    base_ + DaySuffix(now - 86400)}) {
      if (name.size() == base_.size()) continue;  // no date: strftime failed
      if (auto copy = Check(name)) return std::move(*copy);
    }

    // Then the other rotated names, newest first.
    struct Candidate {
      std::string name;
      struct timespec mtime;
    };
    std::vector<Candidate> found;
    // A duplicate goes to fdopendir because closedir closes the descriptor it was given, while
    // dir_fd_ is still needed by Check.
    int scan_fd = ::dup(dir_fd_);
    DIR* d = scan_fd >= 0 ? ::fdopendir(scan_fd) : nullptr;
    if (d == nullptr) {
      CloseFd(scan_fd);
      return absl::NotFoundError("directory not readable");
    }
    // entries counts across the whole scan, so a huge directory stops at max_entries and only the
    // candidates gathered so far are checked.
    while (stats_.entries < limits_.max_entries) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      ++stats_.entries;
      std::string_view name = e->d_name;
      if (!IsRotatedName(name, base_) || Tried(name)) continue;
      struct stat st {};
      // Flag 0 follows symlinks; a file shorter than offset cannot hold the bytes before it.
      if (::fstatat(dir_fd_, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode) ||
          st.st_size < q_.offset)
        continue;
      found.push_back({std::string(name), st.st_mtim});
      // Keep only as many as can be checked: the newest.
      if (found.size() > 2 * limits_.max_checked) Trim(found);
    }
    ::closedir(d);
    // The final sort and cut leaves at most max_checked candidates, newest first.
    Trim(found);
    for (const Candidate& c : found) {
      if (auto copy = Check(c.name)) return std::move(*copy);
    }
    return absl::NotFoundError("no rotated copy holds the bytes read");
  }

  ~Search() { CloseFd(dir_fd_); }

 private:
  template <class V>
  void Trim(V& v) const {
    // Newest first: by mtime seconds, then by nanoseconds when the seconds are equal.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      return a.mtime.tv_sec != b.mtime.tv_sec
                 ? a.mtime.tv_sec > b.mtime.tv_sec
                 : a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    if (v.size() > limits_.max_checked) v.resize(limits_.max_checked);
  }

  bool Tried(std::string_view name) const {
    return std::find(tried_.begin(), tried_.end(), name) != tried_.end();
  }

  // The copy when name is one, within the limit of files checked.
  std::optional<RotatedCopy> Check(const std::string& name) {
    // A usual name seen again during the scan is not reopened; checked counts only names that
    // opened, and the limit stops any further checks.
    if (Tried(name) || stats_.checked >= limits_.max_checked) return {};
    tried_.push_back(name);
    int fd = ::openat(dir_fd_, name.c_str(),
                      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {};  // not there: not counted as checked
    ++stats_.checked;
    // Made right after opening, so the descriptor is closed by the copy's destructor on each
    // rejection below.
    RotatedCopy copy(fd, dir_ + (dir_ == "/" ? "" : "/") + name);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_dev == q_.live_dev && st.st_ino == q_.live_ino) ||
        st.st_size < q_.offset)
      return {};
    std::string got(q_.window.size(), '\0');
    const int64_t at = q_.offset - static_cast<int64_t>(q_.window.size());
    if (!PreadFull(fd, got.data(), got.size(), at) || got != q_.window)
      return {};
    // Leaves the copy's read position at offset, right after the bytes already read from the live
    // file.
    if (::lseek(fd, static_cast<off_t>(q_.offset), SEEK_SET) < 0) return {};
    return copy;
  }

  const CopyQuery& q_;
  const CopySearchLimits& limits_;
  CopySearchStats& stats_;
  std::string dir_, base_;
  int dir_fd_ = -1;
  std::vector<std::string> tried_;
};

}  // namespace

bool IsRotatedName(std::string_view name, std::string_view base) {
  if (base.empty()) return false;
  // Example: for base "access.log", both "access.log.2" and "access.log-20261217" match here.
  if (name.size() > base.size() && name.substr(0, base.size()) == base) {
    std::string_view rest = name.substr(base.size());
    if (IsNumberSuffix(rest) || IsDateSuffix(rest)) return true;
  }
  // "stem-DATE.ext" for "stem.ext".
  const size_t dot = base.rfind('.');
  // A base with no dot, a leading dot or a trailing dot has no stem and extension to place a date
  // between.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size())
    return false;
  // Example: "access-20261217.log" for "access.log" splits into stem "access", ext ".log" and
  // middle "-20261217".
  const std::string_view stem = base.substr(0, dot), ext = base.substr(dot);
  if (name.size() <= base.size() || name.substr(0, stem.size()) != stem ||
      name.substr(name.size() - ext.size()) != ext)
    return false;
  return IsDateSuffix(
      name.substr(stem.size(), name.size() - stem.size() - ext.size()));
}

// Closes the descriptor held before taking other's, and leaves other at -1 so its destructor
// closes nothing.
RotatedCopy& RotatedCopy::operator=(RotatedCopy&& other) noexcept {
  if (this != &other) {
    CloseFd(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

RotatedCopy::~RotatedCopy() { CloseFd(fd_); }

absl::StatusOr<RotatedCopy> FindRotatedCopy(const CopyQuery& query,
                                            const CopySearchLimits& limits,
                                            CopySearchStats* stats) {
  CopySearchStats local;
  // Without caller stats, a local one still enforces the limits for this one call.
  return Search(query, limits, stats ? *stats : local).Run();
}

}  // namespace stormtap
