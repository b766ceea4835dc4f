// The segments of the store's record log: fixed-size blocks, each allocated
// on its own, and the thread that makes large ones ahead of need. A segment
// of whole pages is mapped on its own, so that freeing it unmaps it and its
// pages may be lent to the kernel (see RecordRun::lendable).
//
// A failed allocation is returned as a status; the caller decides.
//
// SegmentMaker is safe for concurrent use; the segments it hands out belong
// to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace stormtap {

// The bytes of a page: segments of a multiple of this are mapped on their
// own.
inline constexpr size_t kPageBytes = 4096;

// True when segments of `bytes` are mapped on their own, so that the kernel
// may be lent their pages: the short segments of tests are allocated
// plainly, and never lent.
bool LendableSegments(size_t bytes);

// A segment of `bytes`, freed (unmapped when mapped) when the last reference
// goes. ResourceExhausted when the memory cannot be had.
absl::StatusOr<std::shared_ptr<char[]>> NewSegment(size_t bytes);

// A large segment: mapped on its own at an address that is a multiple of
// `bytes`, and offered to the kernel to be backed by one huge page where it
// can (with transparent huge pages off, it is ordinary pages). Unmapped when
// the last reference goes. ResourceExhausted when the mapping fails.
absl::StatusOr<std::shared_ptr<char[]>> NewLargeSegment(size_t bytes);

// Maps large segments ahead of need on a thread of its own, their pages
// already faulted in, so that the thread filling the store does not wait for
// the kernel to clear them: from the first Take on, kReady segments at most
// are kept ready (a few, so that a fast writer or a late wake-up of the
// thread still finds one). Safe for concurrent use; the destructor stops and
// joins the thread.
class SegmentMaker {
 public:
  static constexpr size_t kReady = 4;

  explicit SegmentMaker(size_t bytes);
  ~SegmentMaker();
  SegmentMaker(const SegmentMaker&) = delete;
  SegmentMaker& operator=(const SegmentMaker&) = delete;

  // The oldest ready segment, or a new one (NewLargeSegment, whose error it
  // returns) when none is ready yet; the ready ones are then made up to
  // kReady in the background.
  absl::StatusOr<std::shared_ptr<char[]>> Take() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  bool WakeSeen() const ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void Run() ABSL_LOCKS_EXCLUDED(mu_);

  const size_t bytes_;
  // Invariant: ready_[0..ready_count_) are whole segments of bytes_ no one
  // else holds, oldest first; wanted_ is set by Take and cleared by the
  // thread once it has made them up to kReady.
  absl::Mutex mu_;
  std::array<std::shared_ptr<char[]>, kReady> ready_ ABSL_GUARDED_BY(mu_);
  size_t ready_count_ ABSL_GUARDED_BY(mu_) = 0;
  bool wanted_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: started once the rest is set up
};

}  // namespace stormtap
