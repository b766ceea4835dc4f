#include "http/page_pipe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_pair.h"

namespace stormtap::http {
namespace {

TEST(PagePipe, LentBytesArriveWholeThroughAFullSocket) {
  // A megabyte of mapped memory, sent in pieces of odd sizes that start and
  // end inside pages, through a socket that is full most of the time: what
  // the pipe holds is moved on in turn, and the other end gets every byte
  // in order, even though the memory is unmapped before it has all arrived.
  constexpr size_t kBytes = 1024 * 1024;
  void* raw = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  char* const bytes = static_cast<char*>(raw);
  for (size_t i = 0; i < kBytes; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  const std::string want(bytes, kBytes);
  std::vector<iovec> pieces;
  for (size_t at = 0; at < kBytes;) {
    const size_t n = std::min<size_t>(kBytes - at, 5000 + pieces.size() * 37);
    pieces.push_back(iovec{bytes + at, n});
    at += n;
  }

  std::unique_ptr<PagePipe> pipe = PagePipe::Open();
  ASSERT_NE(pipe, nullptr);
  Pair pair;
  std::string got;
  size_t next = 0;  // the first piece not yet taken whole
  size_t into = 0;  // bytes of it already taken
  int would_block = 0;
  // The reads have a deadline of their own: bytes that stop arriving (a
  // pipe that lost count of what it holds) end the test in seconds.
  constexpr auto kStall = std::chrono::seconds(5);
  auto stall_end = std::chrono::steady_clock::now() + kStall;
  for (int rounds = 0; got.size() < kBytes && rounds < 100000 &&
                       std::chrono::steady_clock::now() < stall_end;
       ++rounds) {
    if (pipe->held() == 0 && next < pieces.size()) {
      std::vector<iovec> rest(pieces.begin() + static_cast<long>(next),
                              pieces.end());
      rest[0].iov_base = static_cast<char*>(rest[0].iov_base) + into;
      rest[0].iov_len -= into;
      const ssize_t taken = pipe->Take(rest);
      ASSERT_GT(taken, 0) << std::strerror(errno);
      EXPECT_EQ(pipe->held(), static_cast<size_t>(taken));
      for (size_t left = static_cast<size_t>(taken); left > 0;) {
        const size_t room = pieces[next].iov_len - into;
        if (left < room) {
          into += left;
          left = 0;
        } else {
          left -= room;
          ++next;
          into = 0;
        }
      }
    }
    const size_t before = pipe->held();
    const ssize_t sent = pipe->SendTo(pair.out, next < pieces.size());
    if (sent < 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ++would_block;
    } else {
      EXPECT_EQ(pipe->held(), before - static_cast<size_t>(sent));
    }
    if (next == pieces.size() && pipe->held() == 0 && raw != nullptr) {
      ::munmap(raw, kBytes);  // all taken: the kernel keeps what it still needs
      raw = nullptr;
    }
    const size_t had = got.size();
    pair.ReadSome(got);
    if (got.size() > had) stall_end = std::chrono::steady_clock::now() + kStall;
  }
  if (raw != nullptr) ::munmap(raw, kBytes);
  EXPECT_GT(would_block, 0) << "the socket never filled: the test shows less";
  ASSERT_EQ(got.size(), kBytes) << "no byte arrived for 5 s";
  EXPECT_TRUE(got == want);
}

TEST(PagePipePool, BoundsThePipesOutAndReusesOnlyEmptyOnes) {
  PagePipePool pool(2);
  std::unique_ptr<PagePipe> a = pool.Take();
  std::unique_ptr<PagePipe> b = pool.Take();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool.Take(), nullptr);  // two out: no third

  // An empty pipe given back is handed out again.
  PagePipe* const was_a = a.get();
  pool.Give(std::move(a));
  std::unique_ptr<PagePipe> again = pool.Take();
  EXPECT_EQ(again.get(), was_a);

  // One still holding bytes is closed, not handed out: its slot is free for
  // a new, empty pipe.
  static const char kText[] = "held";
  const iovec piece{const_cast<char*>(kText), sizeof kText};
  ASSERT_GT(b->Take({&piece, 1}), 0);
  pool.Give(std::move(b));
  std::unique_ptr<PagePipe> fresh = pool.Take();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->held(), 0u);
  EXPECT_EQ(pool.Take(), nullptr);
  pool.Give(std::move(again));
  pool.Give(std::move(fresh));
}

}  // namespace
}  // namespace stormtap::http
