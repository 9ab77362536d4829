// The chain's reader-writer lock: a writer waiting for it is let in although readers keep coming.
#include "util/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace dvnt::util {
namespace {

using namespace std::chrono_literals;

TEST(SharedMutexTest, WaitingWriterGoesBeforeArrivingReaders) {
  SharedMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> acquired{0};
  // Readers that overlap: each holds the lock a little while and takes it again at once, so at
  // every moment some reader holds it. A lock that lets new readers pass a waiting writer never
  // lets the writer in here.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      std::this_thread::sleep_for(i * 1ms);
      while (!stop.load()) {
        std::shared_lock lock(mu);
        ++acquired;
        std::this_thread::sleep_for(4ms);
      }
    });
  }
  while (acquired.load() < 8) std::this_thread::yield();  // the readers' overlap has set in

  auto writer = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return true;
  });
  const bool got_in = writer.wait_for(10s) == std::future_status::ready;
  stop = true;
  readers.clear();
  EXPECT_TRUE(got_in);
  writer.wait();
}

TEST(SharedMutexTest, ReadersShareWritersExclude) {
  SharedMutex mu;
  {
    std::shared_lock a(mu);
    EXPECT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();
    EXPECT_FALSE(mu.try_lock());
  }
  std::unique_lock w(mu);
  EXPECT_FALSE(mu.try_lock_shared());
}

}  // namespace
}  // namespace dvnt::util
