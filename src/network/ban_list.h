// Addresses refused for a while after their peer misbehaved: sent an invalid block, a malformed
// message, or broke the transport. Keyed by host (a port is the remote side's to change), bounded
// in size: when full, the ban closest to its end makes room. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace dvnt::network {

class BanList {
 public:
  using Clock = std::chrono::steady_clock;
  BanList(std::chrono::milliseconds duration, size_t capacity)
      : duration_(duration), capacity_(capacity) {}

  // Refuses host until now + the ban time (a later ban extends an earlier one).
  void Ban(const std::string& host, Clock::time_point now = Clock::now());
  bool IsBanned(const std::string& host, Clock::time_point now = Clock::now());
  size_t Size() const;
  std::chrono::milliseconds Duration() const { return duration_; }

 private:
  const std::chrono::milliseconds duration_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> until_;
};

// The host part of "host:port" or "[v6]:port" text, without brackets; the text itself when it has
// no port.
std::string HostOf(const std::string& address);

}  // namespace dvnt::network
