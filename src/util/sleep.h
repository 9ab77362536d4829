// Waiting that a stop request cuts short: the periodic tasks of the services sleep through it, so a
// shutdown never waits out an interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace dvnt::util {

// Sleeps for d unless stop is requested first (or already was); true when it was.
inline bool SleepUnlessStopped(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

}  // namespace dvnt::util
