// Worker threads for CPU-bound work, such as the signature checks of a block, kept for as long as
// their owner so that no thread is started per task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dvnt::util {

// Runs submitted tasks on a fixed number of threads, in submission order. Destruction drops the
// tasks still queued and joins the threads after the ones running have returned.
class ThreadPool {
 public:
  // threads = 0: one per logical processor. Fewer threads than asked may start when the system
  // refuses more; with none at all, Submit runs each task on the calling thread.
  explicit ThreadPool(size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // task must not throw.
  void Submit(std::function<void()> task);
  size_t Size() const { return workers_.size(); }

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// A set of jobs run by a pool's threads and by the thread that waits for them: Wait takes jobs
// that no worker has started yet, so the waiting thread is never idle while work remains. Jobs
// must not throw. Destruction waits for the jobs, since they may refer to the caller's data.
class JobGroup {
 public:
  // Without a pool, every job runs inside Wait on the waiting thread.
  explicit JobGroup(ThreadPool* pool) : pool_(pool), state_(std::make_shared<State>()) {}
  ~JobGroup() { Wait(); }
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

  void Add(std::function<void()> job);
  // Returns once every job added so far has returned.
  void Wait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    size_t running = 0;  // jobs started and not yet returned
    size_t runners = 0;  // pool tasks taking jobs from this group
  };
  // Runs one queued job if there is one; false when the queue was empty. A runner that finds it
  // empty stops being one.
  static bool RunOne(State& state, bool runner);
  // A pool task: takes jobs until none is left.
  static void Drain(State& state);

  ThreadPool* pool_;
  std::shared_ptr<State> state_;
};

}  // namespace dvnt::util
