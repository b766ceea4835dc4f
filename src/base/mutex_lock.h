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

}  // namespace stormtap
