/*
 * Keeps a pool of mapped buffers for reuse. Take picks the smallest idle buffer that is large
 * enough under the mutex, or else maps a new one rounded up to a whole step. Its returned pointer
 * has a deleter that holds the pool and the buffer, and it hands the buffer to GiveBack. GiveBack
 * keeps the buffer only while the idle total stays within kMaxIdleBytes.
 */
#include "api/answer_buffers.h"

#include <utility>

#include "base/mutex_lock.h"
#include "store/segments.h"

namespace stormtap {

absl::StatusOr<std::shared_ptr<char[]>> AnswerBuffers::Take(size_t bytes,
                                                            size_t* size) {
  Buffer buffer;
  {
    MutexLock lock(&mu_);
    size_t best = idle_.size();
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (idle_[i].size >= bytes &&
          (best == idle_.size() || idle_[i].size < idle_[best].size))
        best = i;
    }
    if (best < idle_.size()) {
      idle_bytes_ -= idle_[best].size;
      buffer = std::move(idle_[best]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  if (!buffer.data) {
    // The size always rounds up past `bytes`: with 1 MiB steps, 1.5 MiB gives 2 MiB, and exactly 1
    // MiB also gives 2 MiB.
    buffer.size = (bytes / kStepBytes + 1) * kStepBytes;
    absl::StatusOr<std::shared_ptr<char[]>> made = NewSegment(buffer.size);
    if (!made.ok()) return made.status();
    buffer.data = *std::move(made);
  }
  *size = buffer.size;
  char* const data = buffer.data.get();
  return std::shared_ptr<char[]>(
      data, [pool = shared_from_this(), buffer](char*) mutable {
        pool->GiveBack(std::move(buffer));
      });
}

void AnswerBuffers::GiveBack(Buffer buffer) {
  {
    MutexLock lock(&mu_);
    if (idle_bytes_ + buffer.size <= kMaxIdleBytes) {
      idle_bytes_ += buffer.size;
      idle_.push_back(std::move(buffer));
      return;
    }
  }
  // Past the bound: unmapped as `buffer` goes, outside the lock.
}

size_t AnswerBuffers::idle_count() const {
  MutexLock lock(&mu_);
  return idle_.size();
}

size_t AnswerBuffers::idle_bytes() const {
  MutexLock lock(&mu_);
  return idle_bytes_;
}

}  // namespace stormtap
