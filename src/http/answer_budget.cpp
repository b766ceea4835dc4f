/*
 * Keeps one atomic total of the bytes held by answers in flight. Reserve adds an answer's own
 * bytes plus each shared block that no answer yet holds. Release takes back those bytes plus each
 * block it was the last to hold, so it must get the same arguments Reserve got.
 */
#include "http/answer_budget.h"

#include "base/mutex_lock.h"

namespace stormtap::http {

AnswerBudget::AnswerBudget(uint64_t budget, uint64_t always_fits)
    : budget_(budget), always_fits_(always_fits) {}

bool AnswerBudget::Fits(uint64_t add) {
  const uint64_t before = held_.fetch_add(add);
  // Example: budget 100, held 90, and an add of 20 above always_fits gives 110 > 100, so the add
  // is taken back and the answer refused.
  if (add > always_fits_ && before + add > budget_) {
    held_.fetch_sub(add);
    return false;
  }
  return true;
}

bool AnswerBudget::Reserve(uint64_t bytes, const SharedPart* shared) {
  if (shared == nullptr || shared->blocks.empty()) return Fits(bytes);
  MutexLock lock(&blocks_mu_);
  uint64_t fresh = 0;
  for (const void* block : shared->blocks) {
    if (!blocks_held_.contains(block)) ++fresh;
  }
  if (!Fits(bytes + fresh * shared->block_bytes)) return false;
  for (const void* block : shared->blocks) ++blocks_held_[block];
  return true;
}

void AnswerBudget::Release(uint64_t bytes, const SharedPart* shared) {
  uint64_t freed = 0;
  if (shared != nullptr && !shared->blocks.empty()) {
    MutexLock lock(&blocks_mu_);
    for (const void* block : shared->blocks) {
      auto it = blocks_held_.find(block);
      if (it == blocks_held_.end()) continue;
      if (--it->second == 0) {
        blocks_held_.erase(it);
        freed += shared->block_bytes;
      }
    }
  }
  held_.fetch_sub(bytes + freed);
}

}  // namespace stormtap::http
