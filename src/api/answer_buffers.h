// Buffers for answers written at read time (the public view's records),
// taken for one answer and kept for the next once it is sent: pages once
// written cost nothing to write again, while fresh ones cost a fault each,
// which a hypervisor that shadows page tables makes dear. Buffers are mapped
// on their own, outside the heap, and only the pages an answer wrote are
// ever backed. What is kept is bounded: idle buffers of kMaxIdleBytes in
// all at most.
//
// AnswerBuffers is safe for concurrent use. A buffer it hands out is written
// before its answer goes out and only read after; the answer copies it to
// the socket and never lends its pages to the kernel, as they will be
// written again.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace stormtap {

class AnswerBuffers : public std::enable_shared_from_this<AnswerBuffers> {
 public:
  static constexpr size_t kMaxIdleBytes = size_t{16} << 20;
  // Buffers are made in steps of this, so that answers whose size varies a
  // little share them.
  static constexpr size_t kStepBytes = size_t{1} << 20;

  static std::shared_ptr<AnswerBuffers> Make() {
    return std::shared_ptr<AnswerBuffers>(new AnswerBuffers());
  }

  // A buffer of at least `bytes`, its size in *size: the smallest idle one
  // that is large enough, else a new one. It comes back to the pool when the
  // last reference goes (the pool lives until then). ResourceExhausted when
  // a new one cannot be mapped.
  absl::StatusOr<std::shared_ptr<char[]>> Take(size_t bytes, size_t* size)
      ABSL_LOCKS_EXCLUDED(mu_);

  // The buffers idle now, and their bytes.
  size_t idle_count() const ABSL_LOCKS_EXCLUDED(mu_);
  size_t idle_bytes() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Buffer {
    std::shared_ptr<char[]> data;  // unmapped when the last reference goes
    size_t size = 0;
  };

  AnswerBuffers() = default;
  // Keeps a buffer handed back, or lets it go when it would take the idle
  // buffers past kMaxIdleBytes.
  void GiveBack(Buffer buffer) ABSL_LOCKS_EXCLUDED(mu_);

  mutable absl::Mutex mu_;
  std::vector<Buffer> idle_ ABSL_GUARDED_BY(mu_);
  size_t idle_bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace stormtap
