#include "util/shared_mutex.h"

#include <cstdlib>

namespace dvnt::util {
namespace {

// The lock cannot be used after a failed call: the process stops rather than run unguarded.
void Check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr));
  // glibc's default lets new readers pass a waiting writer; this kind queues them behind it.
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  Check(pthread_rwlock_init(&lock_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&lock_); }

void SharedMutex::lock() { Check(pthread_rwlock_wrlock(&lock_)); }
bool SharedMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
void SharedMutex::unlock() { Check(pthread_rwlock_unlock(&lock_)); }

void SharedMutex::lock_shared() { Check(pthread_rwlock_rdlock(&lock_)); }
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void SharedMutex::unlock_shared() { Check(pthread_rwlock_unlock(&lock_)); }

}  // namespace dvnt::util
