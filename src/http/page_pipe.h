// Sending memory to a socket without copying it: the pages that hold the
// bytes are lent to the kernel (mapped into a pipe, then moved from the pipe
// into the socket's queue), which reads them from where they lie until the
// peer has taken them, possibly long after the send has returned. Memory sent
// this way must therefore never be written again, nor given back to an
// allocator that could hand it out again; unmapping it is safe, as the kernel
// keeps the pages it still refers to. How much it keeps per connection is
// bounded by the socket's buffers.
//
// A PagePipe belongs to one session at a time; PagePipePool is safe for
// concurrent use.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace stormtap::http {

class PagePipe {
 public:
  // A pipe that takes up to kBytes at a time (a size that lets a user's
  // default allowance of pipe memory cover 256 pipes), or the system's
  // default where that much is not allowed; null when no pipe can be made
  // (descriptors have run out, say).
  static std::unique_ptr<PagePipe> Open();
  static constexpr size_t kBytes = 256 * 1024;

  ~PagePipe();
  PagePipe(const PagePipe&) = delete;
  PagePipe& operator=(const PagePipe&) = delete;

  // Bytes taken from memory and not yet moved into a socket.
  size_t held() const { return held_; }

  // Takes the pages under the front of `pieces`, as much as the pipe can
  // hold, while it holds nothing. The count taken; -1 with errno on failure.
  ssize_t Take(std::span<const iovec> pieces);

  // Moves what the pipe holds into the non-blocking socket `fd`; `more` says
  // more of the answer follows. The count moved; -1 with errno on failure
  // (EAGAIN: the socket's buffer is full).
  ssize_t SendTo(int fd, bool more);

 private:
  PagePipe(int read_fd, int write_fd)
      : read_fd_(read_fd), write_fd_(write_fd) {}

  const int read_fd_;
  const int write_fd_;
  size_t held_ = 0;
};

// Keeps up to `max` empty pipes for answers to take and give back, so that
// an answer costs no pipe of its own and the descriptors the pipes take stay
// bounded: past `max` pipes in use, Take gives none, and the answer is sent
// by copying.
class PagePipePool {
 public:
  explicit PagePipePool(size_t max) : max_(max) {}

  // The pool size for a process with `descriptor_limit` descriptors: a
  // sixteenth of them (two descriptors a pipe: an eighth, out of the quarter
  // that the server's connections leave), within [kMinPipes, kMaxPipes].
  static constexpr size_t kMinPipes = 16;
  static constexpr size_t kMaxPipes = 1024;
  static size_t CapFor(uint64_t descriptor_limit);

  std::unique_ptr<PagePipe> Take() ABSL_LOCKS_EXCLUDED(mu_);
  // Takes back a pipe from Take; one that still holds bytes is closed.
  void Give(std::unique_ptr<PagePipe> pipe) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  const size_t max_;
  absl::Mutex mu_;
  std::vector<std::unique_ptr<PagePipe>> idle_ ABSL_GUARDED_BY(mu_);
  size_t in_use_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace stormtap::http
