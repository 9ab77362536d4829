// Blocks and transactions asked for and not yet had. When many peers announce the same item, it
// is fetched from the first announcer only; the others are remembered, and the next one is asked
// only when the item has not arrived by its retry time (the first peer is slow, gone, or lied about
// having it). Without this, every announcer of a block sends the whole block: on a node with eight
// peers a block crossed most links several times.
//
// Bounded: at most `capacity` items are tracked, each with at most kMaxSources sources; an item
// beyond the bound is asked for at once, untracked, as if nobody else had announced it. Not
// thread-safe: the peer server uses it on its message thread only.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "network/payloads.h"
#include "primitives/keyed_hash.h"

namespace dvnt::network {

template <typename PeerT>
class InFlight {
 public:
  using Clock = std::chrono::steady_clock;
  using PeerRef = std::shared_ptr<PeerT>;
  // Whether a source can still deliver (connected, not closing).
  using Alive = std::function<bool(const PeerT&)>;

  static constexpr size_t kMaxSources = 8;

  InFlight(size_t capacity, Clock::duration blockRetry, Clock::duration txRetry, Alive alive)
      : capacity_(capacity), blockRetry_(blockRetry), txRetry_(txRetry), alive_(std::move(alive)) {}

  // Whether to ask peer for item now. False when another live peer was asked and its time is not
  // up: peer is then kept as a further source.
  bool ShouldAsk(const InvVect& item, const PeerRef& peer, Clock::time_point now) {
    auto it = items_.find(item.Hash);
    if (it == items_.end()) {
      if (items_.size() < capacity_)
        items_.emplace(item.Hash, Entry{item.Type, peer, deadline(item.Type, now), {}});
      return true;
    }
    Entry& e = it->second;
    auto asked = e.asked.lock();
    if (asked == peer) return false;  // already asked this very peer
    if (asked && alive_(*asked) && now < e.retryAt) {
      if (e.sources.size() < kMaxSources) e.sources.push_back(peer);
      return false;
    }
    e.asked = peer;
    e.retryAt = deadline(e.type, now);
    return true;
  }

  // Forgets item: it arrived, or is not wanted any more.
  void Done(const Hash& hash) { items_.erase(hash); }

  // The items whose time is up and that have is false for: each goes to its next live source,
  // returned to be asked. An item with no source left, or already had, is forgotten.
  std::vector<std::pair<PeerRef, InvVect>> Due(Clock::time_point now,
                                               const std::function<bool(const InvVect&)>& have) {
    std::vector<std::pair<PeerRef, InvVect>> out;
    for (auto it = items_.begin(); it != items_.end();) {
      Entry& e = it->second;
      auto asked = e.asked.lock();
      const bool waiting = asked && alive_(*asked) && now < e.retryAt;
      if (waiting) {
        ++it;
        continue;
      }
      const InvVect item{e.type, it->first};
      PeerRef next;
      if (!have(item)) {
        while (!e.sources.empty() && !next) {
          next = e.sources.front().lock();
          e.sources.erase(e.sources.begin());
          if (next && !alive_(*next)) next.reset();
        }
      }
      if (!next) {
        items_.erase(it++);  // erasing leaves the other elements where they are
        continue;
      }
      e.asked = next;
      e.retryAt = deadline(e.type, now);
      out.emplace_back(std::move(next), item);
      ++it;
    }
    return out;
  }

  size_t Size() const { return items_.size(); }

 private:
  struct Entry {
    uint32_t type;
    std::weak_ptr<PeerT> asked;
    Clock::time_point retryAt;
    std::vector<std::weak_ptr<PeerT>> sources;  // further announcers, first come first
  };

  Clock::time_point deadline(uint32_t type, Clock::time_point now) const {
    return now + (type == kInvTypeBlock ? blockRetry_ : txRetry_);
  }

  const size_t capacity_;
  const Clock::duration blockRetry_;
  const Clock::duration txRetry_;
  const Alive alive_;
  boost::unordered_flat_map<Hash, Entry, primitives::TxIDHasher> items_;
};

}  // namespace dvnt::network
