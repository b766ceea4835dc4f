/*
 * Hands out the record log's segments: a plain heap block for a size that is not a whole number of
 * pages, an anonymous private mapping otherwise, and for a large segment a mapping aligned to its
 * own size with huge pages asked for. SegmentMaker's thread keeps up to kReady large segments
 * mapped and faulted in. Take pops the oldest under mu_ and sets wanted_, which wakes Run; Run
 * refills one segment at a time and clears wanted_ once the array is full or a mapping fails. The
 * destructor sets stopping_ under the lock, so Run returns before the join.
 */
#include "store/segments.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "base/error_text.h"
#include "base/mutex_lock.h"

namespace stormtap {
namespace {

absl::Status MapFailed(size_t bytes, int err) {
  return absl::ResourceExhaustedError("no se puede reservar un segmento de " +
                                      std::to_string(bytes) +
                                      " bytes: " + ErrnoText(err));
}

}  // namespace

bool LendableSegments(size_t bytes) { return bytes % kPageBytes == 0; }

absl::StatusOr<std::shared_ptr<char[]>> NewSegment(size_t bytes) {
  if (!LendableSegments(bytes)) {
    // The nothrow form turns a failed allocation into a status rather than an exception; the
    // shared_ptr frees it with delete[].
    char* const p = new (std::nothrow) char[bytes];
    if (p == nullptr) {
      return absl::ResourceExhaustedError(
          "no se puede reservar un segmento de " + std::to_string(bytes) +
          " bytes");
    }
    return std::shared_ptr<char[]>(p);
  }
  void* raw = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return MapFailed(bytes, errno);
  // The deleter keeps the length because munmap needs it.
  return std::shared_ptr<char[]>(static_cast<char*>(raw),
                                 [bytes](char* p) { ::munmap(p, bytes); });
}

absl::StatusOr<std::shared_ptr<char[]>> NewLargeSegment(size_t bytes) {
  // Twice the size always contains a span of `bytes` that starts at a multiple of `bytes`.
  const size_t span = 2 * bytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return MapFailed(span, errno);
  char* const base = static_cast<char*>(raw);
  const uintptr_t at = reinterpret_cast<uintptr_t>(base);
  // With bytes 0x200000 and base 0x7f0000101000, at % bytes is 0x101000, so start is base +
  // 0xFF000 = 0x7f0000200000; an aligned base gives 0 through the outer %.
  char* const start = base + ((bytes - at % bytes) % bytes);
  // Give back the parts before and after the aligned span.
  if (start != base) ::munmap(base, static_cast<size_t>(start - base));
  char* const tail = start + bytes;
  if (tail != base + span) {
    ::munmap(tail, static_cast<size_t>(base + span - tail));
  }
  (void)::madvise(start, bytes, MADV_HUGEPAGE);
  return std::shared_ptr<char[]>(start,
                                 [bytes](char* p) { ::munmap(p, bytes); });
}

SegmentMaker::SegmentMaker(size_t bytes)
    : bytes_(bytes), thread_([this] { Run(); }) {}

SegmentMaker::~SegmentMaker() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  thread_.join();
}

absl::StatusOr<std::shared_ptr<char[]>> SegmentMaker::Take() {
  std::shared_ptr<char[]> segment;
  {
    MutexLock lock(&mu_);
    if (ready_count_ > 0) {
      segment = std::move(ready_[0]);
      // Shifts the rest down so ready_[0] stays the oldest.
      std::move(ready_.begin() + 1, ready_.begin() + ready_count_,
                ready_.begin());
      --ready_count_;
    }
    // Set whether or not one was ready, so the thread refills.
    wanted_ = true;
  }
  if (segment) return segment;
  // Mapped here outside the lock, its pages not yet faulted in.
  return NewLargeSegment(bytes_);
}

bool SegmentMaker::WakeSeen() const {
  SeenUnder(&mu_);
  const bool wake = wanted_ || stopping_;
  SeenDone(&mu_);
  return wake;
}

void SegmentMaker::Run() {
  for (;;) {
    {
      MutexLock lock(&mu_);
      // The condition is checked with mu_ held.
      Await(&mu_, absl::Condition(this, &SegmentMaker::WakeSeen));
      if (stopping_) return;
      // Full: nothing is wanted until the next Take.
      if (ready_count_ == kReady) {
        wanted_ = false;
        continue;
      }
    }
    absl::StatusOr<std::shared_ptr<char[]>> segment = NewLargeSegment(bytes_);
    if (!segment.ok()) {  // Take maps its own
      MutexLock lock(&mu_);
      // Gives up on this refill until the next Take asks again.
      wanted_ = false;
      continue;
    }
    // One write a page faults it in (a huge page where the kernel gives
    // one, else each 4 KiB page).
    for (size_t at = 0; at < bytes_; at += kPageBytes) (*segment)[at] = 0;
    MutexLock lock(&mu_);
    // A slot is free: only this thread adds, it saw room, and Take only removes.
    ready_[ready_count_++] = *std::move(segment);
  }
}

}  // namespace stormtap
