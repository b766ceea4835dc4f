// The answer budget: the bytes that answers being written may hold in memory
// together. An answer holds its own bytes and the shared blocks it sends
// from; a block counts once however many answers in flight send from it.
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "http/body.h"

namespace stormtap::http {

class AnswerBudget {
 public:
  // `budget` bytes in all; an answer that adds at most `always_fits` bytes
  // is never refused.
  AnswerBudget(uint64_t budget, uint64_t always_fits);
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Holds an answer against the budget: `bytes` of its own, and each block
  // of `shared` (may be null) that no other answer in flight holds. False
  // (and nothing held) for an answer that would add more than always_fits
  // and does not fit.
  bool Reserve(uint64_t bytes, const SharedPart* shared)
      ABSL_LOCKS_EXCLUDED(blocks_mu_);
  // Lets go of what Reserve held, with the same arguments.
  void Release(uint64_t bytes, const SharedPart* shared)
      ABSL_LOCKS_EXCLUDED(blocks_mu_);

  // The bytes held now.
  uint64_t held() const { return held_.load(); }

 private:
  // Adds `add` to held_ unless that is refused; true when added.
  bool Fits(uint64_t add);

  const uint64_t budget_;
  const uint64_t always_fits_;
  std::atomic<uint64_t> held_{0};
  // The shared blocks answers in flight send from, with how many answers
  // send from each; each counts once in held_.
  absl::Mutex blocks_mu_;
  absl::flat_hash_map<const void*, uint32_t> blocks_held_
      ABSL_GUARDED_BY(blocks_mu_);
};

}  // namespace stormtap::http
