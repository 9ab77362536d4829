// Addresses refused for a while after their peer misbehaved: sent an invalid block, a malformed
// message, or broke the transport. Keyed by BanKey (the host, as a port is the remote side's to
// change), bounded in size: when full, the ban closest to its end makes room. Safe from any
// thread.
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

// What a misbehaving peer's address is banned under: its host, except for the machine's own
// address (127.0.0.1, ::1), which every local tool and node shares: there the whole address with
// its port, so that the ban ends that one connection and refuses no other local process.
std::string BanKey(const std::string& address);

}  // namespace dvnt::network
