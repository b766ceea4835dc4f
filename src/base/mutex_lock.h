// A scoped lock of an absl::Mutex that ThreadSanitizer can see. Abseil from
// the distribution is built without ThreadSanitizer, so its Mutex carries no
// lock events for it, and every member guarded by one would be reported as a
// race in a -DSTORMTAP_SANITIZE=thread build. This lock tells the sanitizer
// about each lock and unlock; in other builds it is absl::MutexLock.
#pragma once

#include "absl/base/config.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#ifdef ABSL_HAVE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

#include "absl/time/time.h"

namespace stormtap {

class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(absl::Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu)
      : mu_(mu) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
    __tsan_mutex_pre_lock(mu_, 0);
    mu_->Lock();
    __tsan_mutex_post_lock(mu_, 0, 0);
#else
    mu_->Lock();
#endif
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
#ifdef ABSL_HAVE_THREAD_SANITIZER
    __tsan_mutex_pre_unlock(mu_, 0);
    mu_->Unlock();
    __tsan_mutex_post_unlock(mu_, 0);
#else
    mu_->Unlock();
#endif
  }

 private:
  absl::Mutex* const mu_;
};

// For a condition that absl::Mutex::Await evaluates: it reads what mu
// guards, so the sanitizer is told that it sees the writes made under mu
// (no-ops in other builds). Call SeenUnder at the condition's start and
// SeenDone at its end.
inline void SeenUnder(const absl::Mutex* mu) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  __tsan_acquire(const_cast<absl::Mutex*>(mu));
#else
  (void)mu;
#endif
}
inline void SeenDone(const absl::Mutex* mu) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  __tsan_release(const_cast<absl::Mutex*>(mu));
#else
  (void)mu;
#endif
}

// mu->AwaitWithTimeout with mu held through a MutexLock: the sanitizer is
// told that the lock is let go during the wait and taken again after it.
inline bool AwaitWithTimeout(absl::Mutex* mu, const absl::Condition& cond,
                             absl::Duration timeout)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  __tsan_mutex_pre_unlock(mu, 0);
  __tsan_mutex_post_unlock(mu, 0);
  const bool met = mu->AwaitWithTimeout(cond, timeout);
  __tsan_mutex_pre_lock(mu, 0);
  __tsan_mutex_post_lock(mu, 0, 0);
  return met;
#else
  return mu->AwaitWithTimeout(cond, timeout);
#endif
}

inline void Await(absl::Mutex* mu, const absl::Condition& cond)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
  AwaitWithTimeout(mu, cond, absl::InfiniteDuration());
}

}  // namespace stormtap
