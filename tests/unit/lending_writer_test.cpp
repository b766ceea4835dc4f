#include "http/lending_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loopback_pair.h"

namespace stormtap::http {
namespace {

// An answer as the session writes it: a head of its own, pieces lying in a
// mapped block (the first one straddling the block's start, so that only
// part of it lies in the block), and the shared part's tail, sent through a
// socket with a small buffer. With pipes to be had the pieces in the block
// are lent (the socket fills while the pipe still holds some), with none
// they are copied; either way the peer gets every byte in order, and the
// pipe is back in its pool once the answer is over.
TEST(LendingWriter, EveryByteArrivesInOrderLentOrCopied) {
  constexpr size_t kBlock = 256 * 1024;
  void* raw = ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  char* const bytes = static_cast<char*>(raw);
  for (size_t i = 0; i < 2 * kBlock; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  char* const block = bytes + kBlock;  // the second half is the block

  SharedPart part;
  part.blocks = {block};
  part.block_bytes = kBlock;
  part.tail = "]}";
  part.lendable = true;
  const std::string head = "{\"connections\":[";
  std::vector<iovec> pieces = {
      {const_cast<char*>(head.data()), head.size()},
      {block - 100, 5000},  // straddles the block's start: copied
  };
  for (size_t at = 4900; at < kBlock;) {
    const size_t n = std::min<size_t>(kBlock - at, 7000 + pieces.size() * 53);
    pieces.push_back(iovec{block + at, n});
    at += n;
  }
  pieces.push_back({const_cast<char*>(part.tail.data()), part.tail.size()});
  std::string want;
  for (const iovec& p : pieces)
    want.append(static_cast<const char*>(p.iov_base), p.iov_len);

  for (const size_t pool_size : {size_t{1}, size_t{0}}) {
    SCOPED_TRACE(pool_size == 0 ? "no pipe to be had" : "pipes");
    PagePipePool pool(pool_size);
    Pair pair;
    std::string got;
    {
      LendingWriter writer(pool);
      writer.Begin(part);
      ASSERT_TRUE(writer.active());
      size_t next = 0;  // the first piece not yet sent whole
      size_t into = 0;  // bytes of it already sent
      int would_block = 0;
      int pipe_held = 0;  // would-blocks with the pool's pipe taken
      for (int rounds = 0; next < pieces.size() && rounds < 100000; ++rounds) {
        std::vector<iovec> rest(pieces.begin() + static_cast<long>(next),
                                pieces.end());
        rest[0].iov_base = static_cast<char*>(rest[0].iov_base) + into;
        rest[0].iov_len -= into;
        boost::system::error_code ec;
        size_t n = writer.Send(pair.out, rest, ec);
        if (ec) {
          ASSERT_EQ(ec, boost::asio::error::would_block) << ec.message();
          ++would_block;
          // A full socket with lent bytes still in the pipe keeps it.
          if (std::unique_ptr<PagePipe> probe = pool.Take()) {
            pool.Give(std::move(probe));
          } else {
            ++pipe_held;
          }
        }
        while (n > 0) {
          const size_t room = pieces[next].iov_len - into;
          const size_t step = std::min(n, room);
          into += step;
          n -= step;
          if (into == pieces[next].iov_len) {
            ++next;
            into = 0;
          }
        }
        pair.ReadSome(got);
      }
      EXPECT_EQ(next, pieces.size());
      if (pool_size > 0) {
        EXPECT_GT(would_block, 0) << "the socket never filled";
        EXPECT_GT(pipe_held, 0) << "nothing was lent";
      }
      writer.End();
      EXPECT_FALSE(writer.active());
    }
    while (got.size() < want.size()) {
      const size_t before = got.size();
      pair.ReadSome(got);
      if (got.size() == before) break;
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    if (pool_size > 0) {
      EXPECT_NE(pool.Take(), nullptr);  // given back
    }
  }
  ::munmap(raw, 2 * kBlock);
}

}  // namespace
}  // namespace stormtap::http
