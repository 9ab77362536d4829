// A reader-writer lock that lets a waiting writer in before readers that arrive after it, so a
// steady stream of readers cannot hold a writer off for ever. Meets the standard SharedMutex
// requirements (std::unique_lock, std::shared_lock). A thread must not take the shared lock again
// while it holds it: with a writer waiting in between, the second acquisition would wait for ever.
#pragma once

#include <pthread.h>

namespace dvnt::util {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace dvnt::util
