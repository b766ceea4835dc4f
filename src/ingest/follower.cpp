#include "ingest/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/log.h"

namespace stormtap {

const TailError errRotated{"archivo rotado"};

namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);
// A run of reopens failing the same way is reported at most this often.
constexpr auto kRepeatReport = std::chrono::minutes(1);

}  // namespace

TailError osError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  std::string desc = strerror_r(err, buf, sizeof buf);
  if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z') desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
  TailError e;
  e.message.reserve(op.size() + path.size() + desc.size() + 3);
  e.message.append(op).append(" ").append(path).append(": ").append(desc);
  return e;
}

std::string_view trimEOL(std::string_view b) {
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.remove_suffix(1);
  return b;
}

bool sleepCtx(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Waited in steps of at most a day so that huge durations cannot overflow
  // the clock arithmetic.
  const auto step = std::chrono::nanoseconds(std::chrono::hours(24));
  while (d > std::chrono::nanoseconds::zero()) {
    auto chunk = std::min(d, step);
    (void)cv.wait_for(lk, stop, chunk, [] { return false; });
    if (stop.stop_requested()) return false;
    d -= chunk;
  }
  return true;
}

lineReader::lineReader(int fd) : fd_(fd), buf_(new char[kSize]) {}

lineReader::Result lineReader::readLine() {
  size_t scanned = start_;
  for (;;) {
    if (const void* nl = std::memchr(buf_.get() + scanned, '\n', end_ - scanned)) {
      size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
      std::string_view out(buf_.get() + start_, stop - start_);
      start_ = stop;
      return {out, Outcome::line};
    }
    if (end_ - start_ == kSize) {
      std::string_view out(buf_.get(), kSize);
      start_ = end_ = 0;
      return {out, Outcome::full};
    }
    // Keep the unreturned bytes at the front and read behind them.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    scanned = end_;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.get() + end_, kSize - end_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      std::string_view out(buf_.get() + start_, end_ - start_);
      start_ = end_ = 0;
      return {out, n < 0 ? Outcome::error : Outcome::eof, err};
    }
    end_ += static_cast<size_t>(n);
  }
}

int fileReading::readPass(const LineFunc& onLine, const std::function<void()>& before) {
  bool announced = !before;
  for (;;) {
    auto r = reader.readLine();
    offset += static_cast<int64_t>(r.bytes.size());
    switch (r.outcome) {
      case lineReader::Outcome::line: {
        if (skip) {
          skip = false;
          partial.clear();
          continue;
        }
        std::string_view whole = r.bytes;
        if (!partial.empty()) {
          partial.append(r.bytes);
          whole = partial;
        }
        std::string line(trimEOL(whole));
        partial.clear();
        if (!announced) {
          before();
          announced = true;
        }
        onLine(line);
        continue;
      }
      case lineReader::Outcome::full:
        skip = true;
        partial.clear();
        continue;
      case lineReader::Outcome::eof:
        if (!skip) {
          partial.append(r.bytes);
          if (partial.size() > lineReader::kSize) {
            skip = true;
            partial.clear();
          }
        }
        return 0;
      case lineReader::Outcome::error:
        return r.err;
    }
  }
}

void fileReading::restart() {
  offset = 0;
  reader.reset();
  partial.clear();
  skip = false;
}

TailError follow(std::stop_token stop, int fd, const std::string& path, bool fromStart,
                 std::chrono::nanoseconds poll, const LineFunc& onLine, followNotes* notes) {
  int64_t offset = 0;
  if (!fromStart) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return osError("seek", path, errno);
    offset = end;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
  const dev_t dev = st.st_dev;
  const ino_t ino = st.st_ino;

  const int64_t startOffset = offset;
  auto announce = [&] {
    logf("[tail] siguiendo %s desde el byte %lld", path.c_str(), static_cast<long long>(startOffset));
  };
  // When deferred, the line waits until something gets through: a reopen
  // that fails again at once then stays silent.
  bool pending = notes && notes->deferAnnounce;
  if (!pending) announce();

  fileReading fr(fd, offset);
  std::function<void()> before;
  if (pending) before = [&] {
    announce();
    pending = false;
  };
  for (;;) {
    if (int err = fr.readPass(onLine, pending ? before : std::function<void()>{}); err != 0)
      return osError("read", path, err);
    if (pending) {
      announce();
      pending = false;
    }
    if (notes) notes->passCompleted = true;

    if (!sleepCtx(stop, poll)) return {};

    struct stat ps {};
    if (::stat(path.c_str(), &ps) != 0) continue;  // nothing at the path now: read on
    if (ps.st_dev != dev || ps.st_ino != ino) {
      fr.readPass(onLine);  // what reached the old file before the switch
      return errRotated;
    }
    if (static_cast<int64_t>(ps.st_size) < fr.offset) {
      logf("[tail] %s truncado; leyendo desde el inicio", path.c_str());
      if (::lseek(fd, 0, SEEK_SET) < 0) return osError("seek", path, errno);
      fr.restart();
    }
  }
}

void Tail(std::stop_token stop, const std::string& path, bool fromStart, std::chrono::nanoseconds poll,
          const LineFunc& onLine) {
  bool first = true;
  // A follow that ends with an error before any read pass got through (a
  // directory at the path, an unreadable file) would otherwise be retried
  // in a tight loop writing two log lines per attempt. Such reopens wait a
  // second, and a run of them failing the same way is reported once a
  // minute. Reopens after rotation stay immediate.
  bool failingFast = false;
  std::string lastFastError;
  std::chrono::steady_clock::time_point lastFastReport{};

  for (;;) {
    if (stop.stop_requested()) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (first)
        logf("[tail] no se puede abrir %s: %s (reintentando)", path.c_str(), osError("open", path, err).message.c_str());
      first = false;
      if (!sleepCtx(stop, kRetryPause)) return;
      continue;
    }

    followNotes notes;
    notes.deferAnnounce = failingFast;
    TailError err = follow(stop, fd, path, first ? fromStart : true, poll, onLine, &notes);
    first = false;
    ::close(fd);  // an error from closing changes nothing here
    if (!err || stop.stop_requested()) {
      if (stop.stop_requested()) return;
      continue;
    }

    failingFast = !notes.passCompleted;
    bool report = true;
    if (failingFast) {
      auto now = std::chrono::steady_clock::now();
      if (err.message == lastFastError && now - lastFastReport < kRepeatReport) {
        report = false;
      } else {
        lastFastError = err.message;
        lastFastReport = now;
      }
    } else {
      lastFastError.clear();
    }
    if (report) logf("[tail] %s: %s; reabriendo", path.c_str(), err.message.c_str());
    if (failingFast && !sleepCtx(stop, kRetryPause)) return;
  }
}

}  // namespace stormtap
