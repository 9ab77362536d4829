#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace dvnt::util {
namespace {

TEST(JobGroupTest, EveryJobRunsOnceWithOrWithoutAPool) {
  ThreadPool pool(2);
  for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
    std::vector<std::atomic<int>> runs(500);
    {
      JobGroup group(p);
      for (auto& r : runs) group.Add([&r] { ++r; });
      group.Wait();
      for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
    }
  }
}

// The waiting thread takes jobs itself: with the pool's only thread held by the first job, the
// job that releases it can run only on the thread that waits.
TEST(JobGroupTest, TheWaitingThreadRunsQueuedJobs) {
  ThreadPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_started{false};
  JobGroup group(&pool);
  group.Add([&] {
    first_started = true;
    released.wait();
  });
  while (!first_started) std::this_thread::yield();
  group.Add([&] { release.set_value(); });
  group.Wait();
  EXPECT_EQ(released.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// A group destroyed without Wait still runs and waits for its jobs, even when the pool is too busy
// to take any; the pool's tasks for them, run later, find nothing left to do.
TEST(JobGroupTest, DestructionWaitsForJobsEvenWhenThePoolIsBusy) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(1);
    std::promise<void> release;
    pool.Submit([f = release.get_future().share()] { f.wait(); });  // holds the only thread
    {
      JobGroup group(&pool);
      for (int i = 0; i < 10; ++i) group.Add([&] { ++done; });
    }  // runs all ten here, the pool's thread being busy
    EXPECT_EQ(done.load(), 10);
    release.set_value();
  }
  EXPECT_EQ(done.load(), 10);
}

// A job that throws on the waiting thread hands the exception to the waiter and is counted as
// done, so the next Wait (or the destructor's) returns once the other jobs have run.
TEST(JobGroupTest, AThrowingJobDoesNotLeaveTheGroupWaiting) {
  std::atomic<int> done{0};
  JobGroup group(nullptr);
  group.Add([] { throw std::runtime_error("job failed"); });
  group.Add([&] { ++done; });
  EXPECT_THROW(group.Wait(), std::runtime_error);
  group.Wait();
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace dvnt::util
