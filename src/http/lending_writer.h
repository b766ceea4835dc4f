// Writes an answer whose shared part may be sent without a copy: pieces that
// lie in the shared part's blocks have their pages lent to the kernel through
// a pipe of the pool (see page_pipe.h), the rest are copied with one
// gathering send, held back for a fuller packet while more of the answer
// follows. A pipe is held only while it holds bytes the socket has not
// taken.
//
// Owned by one session and used on its strand only; not safe for concurrent
// use.
#pragma once

#include <sys/uio.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "http/body.h"
#include "http/page_pipe.h"

namespace stormtap::http {

class LendingWriter {
 public:
  // `pipes` outlives the writer.
  explicit LendingWriter(PagePipePool& pipes) : pipes_(pipes) {}
  ~LendingWriter() { End(); }
  LendingWriter(const LendingWriter&) = delete;
  LendingWriter& operator=(const LendingWriter&) = delete;

  // Starts an answer whose shared part (lendable, and alive until End) is
  // `shared`: its blocks are the memory that is lent.
  void Begin(const SharedPart& shared);
  // Ends the answer; a pipe still held goes back to the pool. Idempotent.
  void End();
  // Between Begin and End.
  bool active() const { return shared_ != nullptr; }

  // Writes the front of `pieces` (not empty, no piece empty) to the
  // non-blocking socket `fd`, lending the pages of what lies in the blocks
  // and copying the rest; the count written. 0 with `ec` would_block when
  // the socket is full, or with the error of a failed call.
  std::size_t Send(int fd, std::span<const iovec> pieces,
                   boost::system::error_code& ec);

 private:
  // True when `piece` lies whole in one of the blocks.
  bool InLentBlock(const iovec& piece) const;

  PagePipePool& pipes_;
  const SharedPart* shared_ = nullptr;
  std::vector<uintptr_t> blocks_;  // the blocks' addresses, sorted
  // Taken from the pool at the first lent byte; holds the front of what is
  // left to send while it is not empty.
  std::unique_ptr<PagePipe> pipe_;
};

}  // namespace stormtap::http
