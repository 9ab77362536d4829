// Blocks and transactions asked for and not yet had. When many peers announce the same item, it
// is fetched from one announcer at a time; the others are remembered, and the next one is asked
// only when the item has not arrived by its retry time (the peer asked is slow, gone, or lied about
// having it). Without this, every announcer of a block sends the whole block: on a node with eight
// peers a block crossed most links several times.
//
// Which announcer goes next is the caller's ranking (lower first, first come on ties): peers that
// announced items and let them time out rank behind the rest, so that silent announcers cannot
// hold an item back from an honest one for long. A peer of the best rank (one that has delivered
// blocks before and never let one time out) that announces a block is asked at once, unless the
// peer already asked ranks as well: one extra copy at most, against a block held back.
//
// Bounded: at most `capacity` items are tracked (an item beyond it is asked for at once,
// untracked, as if nobody else had announced it), each with at most kMaxSources further sources,
// and at most kSourcesPerItem × capacity sources in all; past that total, a newcomer is kept only
// in place of a worse-ranked source of its item, or when it ranks best (up to twice the total).
// Not thread-safe: the peer server uses it on its message thread only.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "network/transport/payloads.h"
#include "primitives/keyed_hash.h"

namespace dvnt::network {

template <typename PeerT>
class InFlight {
 public:
  using Clock = std::chrono::steady_clock;
  using PeerRef = std::shared_ptr<PeerT>;
  // Whether a source can still deliver (connected, not closing).
  using Alive = std::function<bool(const PeerT&)>;
  // A source's rank: lower is asked first; 0 is the best.
  using Rank = std::function<int(const PeerT&)>;
  // The peer asked for an item let its retry time pass without delivering it.
  using Missed = std::function<void(PeerT&)>;

  // More than a node has peers: every announcer of an item is remembered.
  static constexpr size_t kMaxSources = 256;
  static constexpr size_t kSourcesPerItem = 8;

  InFlight(size_t capacity, Clock::duration blockRetry, Clock::duration txRetry, Alive alive,
           Rank rank = nullptr, Missed missed = nullptr)
      : capacity_(capacity),
        blockRetry_(blockRetry),
        txRetry_(txRetry),
        alive_(std::move(alive)),
        rank_(std::move(rank)),
        missed_(std::move(missed)) {}

  // Whether to ask peer for item now. False when another live peer was asked and its time is not
  // up: peer is then kept as a further source.
  bool ShouldAsk(const InvVect& item, const PeerRef& peer, Clock::time_point now) {
    auto it = items_.find(item.Hash);
    if (it == items_.end()) {
      if (items_.size() < capacity_)
        items_.emplace(item.Hash,
                       Entry{item.Type, peer, deadline(item.Type, now), false, false, {}});
      return true;
    }
    Entry& e = it->second;
    if (e.received) {  // here already, being handled: nobody is asked again meanwhile
      addSource(e, peer);
      return false;
    }
    auto asked = e.asked.lock();
    if (asked == peer) return false;  // already asked this very peer
    if (asked && alive_(*asked) && now < e.retryAt) {
      if (e.type == kInvTypeBlock && !e.secondAsked && rankOf(*peer) == 0 && rankOf(*asked) > 0) {
        e.secondAsked = true;
        return true;
      }
      addSource(e, peer);
      return false;
    }
    if (asked && alive_(*asked) && missed_) missed_(*asked);
    e.asked = peer;
    e.retryAt = deadline(e.type, now);
    return true;
  }

  // The item of hash has arrived and is being handled (a block being validated, which can take
  // longer than the retry time): until Done, it is asked of nobody, whoever announces it.
  void Received(uint32_t type, const Hash& hash) {
    auto it = items_.find(hash);
    if (it == items_.end()) {
      if (items_.size() >= capacity_) return;
      it = items_.emplace(hash, Entry{type, {}, {}, false, false, {}}).first;
    }
    it->second.received = true;
  }

  // The item of hash, marked Received, did not come after all (a compact form that could not be
  // rebuilt): it is due again at once, from its best source, with the sources kept.
  void Unreceived(const Hash& hash, Clock::time_point now) {
    auto it = items_.find(hash);
    if (it == items_.end()) return;
    it->second.received = false;
    it->second.retryAt = now;
  }

  // Whether the item of hash is marked Received (and not Done yet).
  bool IsReceived(const Hash& hash) const {
    auto it = items_.find(hash);
    return it != items_.end() && it->second.received;
  }

  // Forgets item: it was handled, or is not wanted any more.
  void Done(const Hash& hash) {
    auto it = items_.find(hash);
    if (it == items_.end()) return;
    sources_ -= it->second.sources.size();
    items_.erase(it);
  }

  // The items whose time is up and that have is false for: each goes to its best-ranked live
  // source, returned to be asked. An item with no source left, or already had, is forgotten.
  std::vector<std::pair<PeerRef, InvVect>> Due(Clock::time_point now,
                                               const std::function<bool(const InvVect&)>& have) {
    std::vector<std::pair<PeerRef, InvVect>> out;
    for (auto it = items_.begin(); it != items_.end();) {
      Entry& e = it->second;
      if (e.received) {
        ++it;
        continue;
      }
      auto asked = e.asked.lock();
      const bool live = asked && alive_(*asked);
      if (live && now < e.retryAt) {
        ++it;
        continue;
      }
      const InvVect item{e.type, it->first};
      const bool had = have(item);
      if (live && !had && missed_) missed_(*asked);
      PeerRef next = had ? nullptr : takeBest(e);
      if (!next) {
        sources_ -= e.sources.size();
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
  size_t Sources() const { return sources_; }

 private:
  struct Entry {
    uint32_t type;
    std::weak_ptr<PeerT> asked;
    Clock::time_point retryAt;
    bool secondAsked;  // a best-ranked announcer was asked beside the first
    bool received;     // arrived, being handled
    std::vector<std::weak_ptr<PeerT>> sources;  // further announcers, first come first
  };

  int rankOf(const PeerT& peer) const { return rank_ ? rank_(peer) : 1; }

  void addSource(Entry& e, const PeerRef& peer) {
    for (const auto& s : e.sources) {
      if (s.lock() == peer) return;
    }
    // Best-ranked sources may pass the total, but only up to twice it: the bound holds whoever
    // earns the rank.
    const size_t bound = kSourcesPerItem * capacity_;
    const bool room = sources_ < bound || (sources_ < 2 * bound && rankOf(*peer) == 0);
    if (e.sources.size() < kMaxSources && room) {
      e.sources.push_back(peer);
      ++sources_;
      return;
    }
    // No room: the worst-ranked source of the item (a gone one first) gives way to a better one.
    const int rank = rankOf(*peer);
    size_t worst = e.sources.size();
    int worst_rank = rank;
    for (size_t i = 0; i < e.sources.size(); ++i) {
      auto s = e.sources[i].lock();
      const int r = s && alive_(*s) ? rankOf(*s) : std::numeric_limits<int>::max();
      if (r > worst_rank) {
        worst = i;
        worst_rank = r;
      }
    }
    if (worst < e.sources.size()) e.sources[worst] = peer;
  }

  // Removes and returns the live source of the best rank (the earliest among equals), dropping
  // the gone ones met on the way.
  PeerRef takeBest(Entry& e) {
    PeerRef best;
    size_t at = 0;
    int best_rank = 0;
    for (size_t i = 0; i < e.sources.size();) {
      auto s = e.sources[i].lock();
      if (!s || !alive_(*s)) {
        e.sources.erase(e.sources.begin() + static_cast<std::ptrdiff_t>(i));
        --sources_;
        continue;
      }
      const int r = rankOf(*s);
      if (!best || r < best_rank) {
        best = std::move(s);
        best_rank = r;
        at = i;
      }
      ++i;
    }
    if (best) {
      e.sources.erase(e.sources.begin() + static_cast<std::ptrdiff_t>(at));
      --sources_;
    }
    return best;
  }

  Clock::time_point deadline(uint32_t type, Clock::time_point now) const {
    return now + (type == kInvTypeBlock ? blockRetry_ : txRetry_);
  }

  const size_t capacity_;
  const Clock::duration blockRetry_;
  const Clock::duration txRetry_;
  const Alive alive_;
  const Rank rank_;
  const Missed missed_;
  boost::unordered_flat_map<Hash, Entry, primitives::TxIDHasher> items_;
  size_t sources_ = 0;  // over every item
};

}  // namespace dvnt::network
