#include "http/page_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/mutex_lock.h"

namespace stormtap::http {

std::unique_ptr<PagePipe> PagePipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // A larger pipe moves a large answer in fewer calls; without it (a limit
  // on the memory pipes may take) the default size only costs more calls.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kBytes));
  return std::unique_ptr<PagePipe>(new PagePipe(fds[0], fds[1]));
}

PagePipe::~PagePipe() {
  ::close(read_fd_);
  ::close(write_fd_);
}

ssize_t PagePipe::Take(std::span<const iovec> pieces) {
  if (held_ != 0 || pieces.empty()) return 0;
  const size_t count = std::min<size_t>(pieces.size(), IOV_MAX);
  const ssize_t n =
      ::vmsplice(write_fd_, pieces.data(), count, SPLICE_F_NONBLOCK);
  if (n > 0) held_ = static_cast<size_t>(n);
  return n;
}

ssize_t PagePipe::SendTo(int fd, bool more) {
  if (held_ == 0) return 0;
  const unsigned flags = SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0);
  ssize_t n;
  do {
    n = ::splice(read_fd_, nullptr, fd, nullptr, held_, flags);
  } while (n < 0 && errno == EINTR);
  if (n > 0) held_ -= static_cast<size_t>(n);
  return n;
}

size_t PagePipePool::CapFor(uint64_t descriptor_limit) {
  return static_cast<size_t>(
      std::clamp<uint64_t>(descriptor_limit / 16, kMinPipes, kMaxPipes));
}

std::unique_ptr<PagePipe> PagePipePool::Take() {
  {
    MutexLock lock(&mu_);
    if (!idle_.empty()) {
      std::unique_ptr<PagePipe> pipe = std::move(idle_.back());
      idle_.pop_back();
      ++in_use_;
      return pipe;
    }
    if (in_use_ >= max_) return nullptr;
    ++in_use_;  // this slot is ours while the pipe is made
  }
  std::unique_ptr<PagePipe> pipe = PagePipe::Open();
  if (!pipe) {
    MutexLock lock(&mu_);
    --in_use_;
  }
  return pipe;
}

void PagePipePool::Give(std::unique_ptr<PagePipe> pipe) {
  if (!pipe) return;
  if (pipe->held() != 0) pipe.reset();  // closed here, outside the lock
  MutexLock lock(&mu_);
  --in_use_;
  if (pipe) idle_.push_back(std::move(pipe));
}

}  // namespace stormtap::http
