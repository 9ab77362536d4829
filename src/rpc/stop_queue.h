// The stop requests of the RPC `stop` method: a queue that holds at most one request, so repeated
// requests while one waits change nothing. The process entry learns of a request through the
// notifier (it wakes the main thread's wait) and takes it with TryReceive. Safe from any thread.
#pragma once

#include <functional>
#include <mutex>

namespace dvnt::rpc {

class StopQueue {
 public:
  // Queues a request unless one already waits; true when this call queued it. The notifier runs
  // (outside the lock) only for a request that was queued.
  bool Post() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (pending_) return false;
      pending_ = true;
      notify = notify_;
    }
    if (notify) notify();
    return true;
  }

  // Takes the waiting request, if any.
  bool TryReceive() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }

  bool Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  // Called once per queued request from then on; called at once when a request already waits, so
  // a request that came before the entry started waiting is not lost.
  void SetNotifier(std::function<void()> notify) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      notify_ = std::move(notify);
      now = pending_ && notify_;
    }
    if (now) notify_();
  }

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  std::function<void()> notify_;
};

}  // namespace dvnt::rpc
