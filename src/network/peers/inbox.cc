/*
 * Schedules received messages fairly among peers. Push queues a message and lines its peer up in
 * turns_, Next takes one unit from the front peer and marks it busy, and Done releases the unit's
 * bytes and sends the peer to the back if it has more work. All state sits under mu_, and
 * callbacks are gathered there but run after it is released.
 */
#include "network/peers/inbox.h"

#include <utility>

namespace dvnt::network {

// Capacity, not size, is counted, as that is the memory held. Push adds this figure and Next and
// Remove compute it again, so it must not change while a message is queued.
size_t MessageBytes(const NetMessage& message) {
  return message.Payload.capacity() + message.Command.capacity() + sizeof(NetMessage);
}

Inbox::Inbox(InboxLimits limits, std::function<void()> onReady,
             std::function<void(const PeerRef&)> wakeReader)
    : limits_(limits), onReady_(std::move(onReady)), wakeReader_(std::move(wakeReader)) {}

bool Inbox::ready(const Entry& e) const {
  return !e.busy && !e.waitingForRoom && (e.continuation || !e.messages.empty());
}

void Inbox::enqueueTurn(Entry& e) {
  // inTurn keeps a peer in turns_ at most once, however many messages it queues.
  if (e.inTurn || !ready(e)) return;
  e.inTurn = true;
  turns_.push_back(e.peer.get());
}

void Inbox::Add(const PeerRef& peer) {
  std::lock_guard lock(mu_);
  Entry entry;
  entry.peer = peer;
  entries_.try_emplace(peer.get(), std::move(entry));
}

void Inbox::Remove(const PeerRef& peer) {
  std::vector<PeerRef> wake;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(peer.get());
    if (it == entries_.end()) return;
    Entry& e = it->second;
    size_t queued = 0;
    for (const NetMessage& m : e.messages) queued += MessageBytes(m);
    total_ -= queued;
    if (e.readerWaiting) std::erase(waiting_, peer.get());
    // A unit in hand releases its own bytes at Done.
    if (e.inTurn) std::erase(turns_, peer.get());
    // The raw pointers left both deques above, so a later Peer at the same address cannot inherit
    // an old place. The freed bytes may let other readers in.
    entries_.erase(it);
    collectWakeups(wake);
  }
  for (const PeerRef& p : wake) wakeReader_(p);
}

bool Inbox::Push(const PeerRef& peer, NetMessage& message) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(peer.get());
    if (it == entries_.end()) return true;
    Entry& e = it->second;
    // A refused message is not moved from, so the reader can offer the same one again.
    if (!fits(e)) {
      if (!e.readerWaiting) {
        e.readerWaiting = true;
        waiting_.push_back(peer.get());
      }
      return false;
    }
    const size_t bytes = MessageBytes(message);
    e.messages.push_back(std::move(message));
    e.bytes += bytes;
    total_ += bytes;
    enqueueTurn(e);
    // Clearing idle_ here gives one onReady_ per idle spell; pushes after that stay silent until
    // Next finds nothing again.
    notify = idle_ && !turns_.empty();
    if (notify) idle_ = false;
  }
  if (notify) onReady_();
  return true;
}

std::optional<Inbox::Unit> Inbox::Next() {
  std::lock_guard lock(mu_);
  while (!turns_.empty()) {
    const Peer* key = turns_.front();
    turns_.pop_front();
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    e.inTurn = false;
    if (!ready(e)) continue;
    e.busy = true;
    Unit unit{e.peer, std::nullopt, 0};
    // Started work goes before queued messages, which keeps a peer's requests in order. It carries
    // 0 bytes.
    if (e.continuation) {
      e.continuation = false;
    } else {
      unit.bytes = MessageBytes(e.messages.front());
      unit.message.emplace(std::move(e.messages.front()));
      e.messages.pop_front();
    }
    return unit;
  }
  idle_ = true;
  return std::nullopt;
}

bool Inbox::fits(const Entry& e) const {
  // The limit is checked before adding: with a 5 MiB peerBytes, a peer holding 4 MiB may still
  // queue 3 MiB, and is then refused until it drops below 5.
  return e.bytes == 0 || (e.bytes < limits_.peerBytes && total_ < limits_.totalBytes);
}

void Inbox::collectWakeups(std::vector<PeerRef>& out) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto found = entries_.find(*it);
    if (found == entries_.end()) {
      it = waiting_.erase(it);
      continue;
    }
    Entry& e = found->second;
    if (!fits(e)) {
      ++it;
      continue;
    }
    e.readerWaiting = false;
    out.push_back(e.peer);
    it = waiting_.erase(it);
  }
}

void Inbox::Done(const PeerRef& peer, size_t bytes, bool continuation, bool waitForRoom) {
  std::vector<PeerRef> wake;
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    // Done even when the peer has left, because Remove subtracts only what was still queued.
    total_ -= bytes;
    auto it = entries_.find(peer.get());
    if (it != entries_.end()) {
      Entry& e = it->second;
      e.bytes -= bytes;
      e.busy = false;
      e.continuation = continuation;
      e.waitingForRoom = waitForRoom && !e.roomSignal;
      e.roomSignal = false;
      enqueueTurn(e);
    }
    collectWakeups(wake);
    notify = idle_ && !turns_.empty();
    if (notify) idle_ = false;
  }
  for (const PeerRef& p : wake) wakeReader_(p);
  if (notify) onReady_();
}

void Inbox::RoomAvailable(const PeerRef& peer) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(peer.get());
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // Done has yet to decide whether to wait, so the signal is kept for it; otherwise the peer
    // could wait for room that had already come.
    if (e.busy) {
      e.roomSignal = true;
      return;
    }
    if (!e.waitingForRoom) return;
    e.waitingForRoom = false;
    enqueueTurn(e);
    notify = idle_ && !turns_.empty();
    if (notify) idle_ = false;
  }
  if (notify) onReady_();
}

size_t Inbox::TotalBytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

size_t Inbox::PeerBytes(const PeerRef& peer) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer.get());
  return it == entries_.end() ? 0 : it->second.bytes;
}

}  // namespace dvnt::network
