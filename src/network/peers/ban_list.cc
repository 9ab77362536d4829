/*
 * Maps each banned host to the time its ban ends, under one mutex. Expired entries go lazily, when
 * that host is looked up or a new one is banned, so Size may count bans already over.
 */
#include "network/peers/ban_list.h"

#include <algorithm>

namespace dvnt::network {

void BanList::Ban(const std::string& host, Clock::time_point now) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  const auto until = now + duration_;
  if (auto it = until_.find(host); it != until_.end()) {
    // Taking the maximum means a call with an older now cannot shorten a ban.
    it->second = std::max(it->second, until);
    return;
  }
  // Expired bans go first; then the one that would end soonest.
  std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
  if (until_.size() >= capacity_) {
    // The map is not empty here, as a zero capacity returned early, so soonest can be erased.
    auto soonest = std::min_element(until_.begin(), until_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    until_.erase(soonest);
  }
  until_.emplace(host, until);
}

bool BanList::IsBanned(const std::string& host, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = until_.find(host);
  if (it == until_.end()) return false;
  if (it->second > now) return true;
  until_.erase(it);
  return false;
}

size_t BanList::Size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

std::string BanKey(const std::string& address) {
  const std::string host = HostOf(address);
  if (host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1") return address;
  return host;
}

}  // namespace dvnt::network
