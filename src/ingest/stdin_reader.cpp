/*
 * Reads a descriptor line by line through one fixed buffer and hands each complete line to
 * on_line. A stop callback writes to an eventfd so that a stop request can end the blocking poll.
 * Unread bytes sit in buf[start, end). After each read, complete lines are cut out, then the
 * buffer is reset, compacted, or, when full with no line feed, emptied while the rest of that line
 * is skipped.
 */
#include "ingest/stdin_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"

namespace stormtap {

void ReadStdin(std::stop_token stop, int fd, const LineFunc& on_line,
               const std::function<void()>& at_end, FollowObserver* observer,
               InputState* state) {
  // The stop token wakes the wait below through an eventfd.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const std::string why(OsError("eventfd", "-", errno).message());
    if (state) state->SetFinished(why);
    Log("[stdin] %s", why);
    return;
  }
  {
    // The callback lives inside this block, so it is destroyed before wake is closed below;
    // otherwise a late stop could write to a closed descriptor.
    std::stop_callback on_stop(stop, [wake] {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    LogLine("[stdin] leyendo la entrada estándar");
    if (state) state->SetFollowing();

    constexpr size_t kSize = LineReader::kSize;
    std::unique_ptr<char[]> buf(new char[kSize]);
    size_t start = 0, end = 0;  // unread bytes are buf[start, end)
    bool skip = false;          // dropping the rest of an over-long line
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        const std::string why(OsError("poll", "-", errno).message());
        if (state) state->SetFinished(why);
        Log("[stdin] %s", why);
        break;
      }
      // A stop takes priority over pending input: bytes not yet read, and a held partial line, are
      // not delivered.
      if (p[1].revents != 0) break;
      const ssize_t n = ::read(fd, buf.get() + end, kSize - end);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        const std::string why(OsError("read", "-", errno).message());
        if (state) state->SetFinished(why);
        Log("[stdin] %s", why);
        break;
      }
      if (n == 0) {
        if (!skip && end > start)
          on_line(TrimEol(std::string_view(buf.get() + start, end - start)));
        if (at_end) at_end();
        if (state) state->SetFinished();
        LogLine("[stdin] fin de la entrada estándar");
        break;
      }
      end += static_cast<size_t>(n);
      while (const void* nl =
                 std::memchr(buf.get() + start, '\n', end - start)) {
        const size_t stop_at =
            static_cast<size_t>(static_cast<const char*>(nl) - buf.get());
        if (skip) {
          skip = false;
        } else {
          on_line(
              TrimEol(std::string_view(buf.get() + start, stop_at - start)));
        }
        start = stop_at + 1;
      }
      if (start == end) {
        start = end = 0;
      } else if (end == kSize) {
        // A full buffer with start at 0 holds one line of kSize bytes with no line feed. Only the
        // first drop of that line is reported, because skip stays set until the next line feed,
        // and that line feed's remainder is discarded at the skip branch above.
        if (start == 0) {
          // A full buffer without a line feed: the line is dropped.
          if (!skip && observer != nullptr) observer->LongLineDropped();
          skip = true;
          end = 0;
        } else {
          // Moving the partial line to the front frees kSize - (end - start) bytes for the next
          // read.
          std::memmove(buf.get(), buf.get() + start, end - start);
          end -= start;
          start = 0;
        }
      }
    }
  }
  ::close(wake);
}

}  // namespace stormtap
