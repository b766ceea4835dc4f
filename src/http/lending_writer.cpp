#include "http/lending_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <utility>

namespace stormtap::http {

using ErrorCode = boost::system::error_code;

void LendingWriter::Begin(const SharedPart& shared) {
  shared_ = &shared;
  blocks_.clear();
  for (const void* block : shared.blocks)
    blocks_.push_back(reinterpret_cast<uintptr_t>(block));
  std::sort(blocks_.begin(), blocks_.end());
}

void LendingWriter::End() {
  shared_ = nullptr;
  if (pipe_) pipes_.Give(std::move(pipe_));
}

bool LendingWriter::InLentBlock(const iovec& piece) const {
  const auto at = reinterpret_cast<uintptr_t>(piece.iov_base);
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), at);
  if (it == blocks_.begin()) return false;
  --it;
  return at + piece.iov_len <= *it + shared_->block_bytes;
}

std::size_t LendingWriter::Send(int fd, std::span<const iovec> pieces,
                                ErrorCode& ec) {
  // The error of a failed call, `err` its errno (taken at once, before
  // anything else can change it).
  const auto failed = [&ec](int err) -> std::size_t {
    ec = err == EAGAIN || err == EWOULDBLOCK
             ? ErrorCode(boost::asio::error::would_block)
             : ErrorCode(err, boost::system::system_category());
    return 0;
  };
  // Moves what the pipe holds on; a pipe left empty goes back to the pool,
  // so that a pipe is held only by a connection whose socket is full.
  const auto send_piped = [&]() -> std::size_t {
    const ssize_t n = pipe_->SendTo(fd, !shared_->tail.empty());
    const int err = errno;
    if (pipe_->held() == 0) pipes_.Give(std::move(pipe_));
    return n < 0 ? failed(err) : static_cast<std::size_t>(n);
  };
  // Bytes already taken into the pipe are the front of what is left.
  if (pipe_) return send_piped();
  // The leading pieces that are alike: lent, or copied.
  const bool lent = InLentBlock(pieces[0]);
  size_t alike = 1;
  while (alike < pieces.size() && InLentBlock(pieces[alike]) == lent) ++alike;
  if (lent) pipe_ = pipes_.Take();
  if (pipe_) {
    const ssize_t taken = pipe_->Take(pieces.first(alike));
    if (taken <= 0) {
      const int err = taken == 0 ? EIO : errno;
      pipes_.Give(std::move(pipe_));
      return failed(err);
    }
    return send_piped();
  }
  // No pipe to be had: lent pieces are copied like the rest.
  if (lent) alike = pieces.size();
  // Copied bytes followed by more of the answer wait for it to fill a
  // packet: the answer's tail ends the answer.
  const iovec& last = pieces[alike - 1];
  const bool more = static_cast<const char*>(last.iov_base) + last.iov_len !=
                    shared_->tail.data() + shared_->tail.size();
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(pieces.data());
  msg.msg_iovlen = alike;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? failed(errno) : static_cast<std::size_t>(n);
}

}  // namespace stormtap::http
