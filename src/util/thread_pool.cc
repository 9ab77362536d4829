#include "util/thread_pool.h"

#include <algorithm>
#include <system_error>

namespace dvnt::util {

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // No more threads to be had: the pool works with those it has.
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::Submit(std::function<void()> task) {
  if (workers_.empty()) {
    task();
    return;
  }
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void ThreadPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever it holds is released outside the lock
    lock.lock();
  }
}

void JobGroup::Add(std::function<void()> job) {
  bool start_runner = false;
  {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    // One pool task per pool thread at most, each taking jobs until the queue is empty: handing
    // every job to the pool separately would cost a wake-up of a thread per job.
    if (pool_ != nullptr && state_->runners < pool_->Size()) {
      ++state_->runners;
      start_runner = true;
    }
  }
  // The pool's task holds the state, not the group: it may run after the group is gone, when
  // Wait has taken every job already, and then finds nothing to do.
  if (start_runner) pool_->Submit([state = state_] { Drain(*state); });
}

void JobGroup::Drain(State& state) {
  while (RunOne(state, true)) {
  }
}

bool JobGroup::RunOne(State& state, bool runner) {
  std::function<void()> job;
  {
    std::lock_guard lock(state.mu);
    if (state.jobs.empty()) {
      // Decided under the lock that Add takes: a job added after this starts a new runner.
      if (runner) --state.runners;
      return false;
    }
    job = std::move(state.jobs.front());
    state.jobs.pop_front();
    ++state.running;
  }
  // Counted out even when the job throws, so that a waiter is not left waiting for it.
  struct Finished {
    State& state;
    std::function<void()>& job;
    ~Finished() {
      job = nullptr;  // what the job holds goes before a waiter is told it is done
      bool idle;
      {
        std::lock_guard lock(state.mu);
        idle = --state.running == 0 && state.jobs.empty();
      }
      if (idle) state.idle.notify_all();
    }
  } finished{state, job};
  job();
  return true;
}

void JobGroup::Wait() {
  while (RunOne(*state_, false)) {
  }
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [this] { return state_->running == 0 && state_->jobs.empty(); });
}

}  // namespace dvnt::util
