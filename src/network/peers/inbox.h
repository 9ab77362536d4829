// The server's inbound side: one queue of received messages per peer, bounded in bytes per peer
// and in total, served in turn. The message thread takes one unit of work at a time — a peer's
// oldest message, or the continuation of work the peer already started (serving a long getdata) —
// from the peer whose turn it is, so one flooding peer slows only itself. A peer stays out of turn
// while a unit of it is being handled (also off the thread, during validation) and while its send
// queue is too full for answers.
//
// Push (and the reader wake-ups it arranges) belongs to the I/O thread, Next and Done to the
// message thread; every method is safe from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "network/transport/message.h"

namespace dvnt::network {

class Peer;
using PeerRef = std::shared_ptr<Peer>;

struct InboxLimits {
  // A reader may queue a message while its peer holds fewer bytes than this (so one message of
  // any size always fits an empty queue), and while the server as a whole holds fewer than
  // totalBytes — except that a peer holding nothing may always queue one, so that peers filling
  // the server cannot starve another. A message counts from the moment it is queued until its
  // handling is done.
  size_t peerBytes = size_t{5} << 20;
  size_t totalBytes = size_t{64} << 20;
};

class Inbox {
 public:
  // onReady runs when work becomes available after Next found none; wakeReader(peer) when a
  // reader whose Push was refused may try again. Both run outside the inbox's lock and must not
  // block.
  Inbox(InboxLimits limits, std::function<void()> onReady,
        std::function<void(const PeerRef&)> wakeReader);

  // A connected peer joins, and leaves: Remove drops its queued messages.
  void Add(const PeerRef& peer);
  void Remove(const PeerRef& peer);

  // Queues message (moved from) for peer; false when a bound is reached, in which case the
  // peer's reader is woken through wakeReader once there is room. A peer that has left swallows
  // the message (true).
  bool Push(const PeerRef& peer, NetMessage& message);

  struct Unit {
    PeerRef peer;
    std::optional<NetMessage> message;  // none: continue the peer's own pending work
    size_t bytes = 0;                   // what the message counts for, released by Done
  };
  // The next unit in turn, or none when no peer has work that may run now.
  std::optional<Unit> Next();

  // The unit of peer is finished: its bytes are released. continuation: the peer has pending
  // work of its own to be given a turn for. waitForRoom: the peer's send queue is too full for
  // answers, so it gets no turn until RoomAvailable.
  void Done(const PeerRef& peer, size_t bytes, bool continuation, bool waitForRoom);
  // The peer's send queue has drained: it may have turns again.
  void RoomAvailable(const PeerRef& peer);

  size_t TotalBytes() const;
  size_t PeerBytes(const PeerRef& peer) const;

 private:
  struct Entry {
    PeerRef peer;
    std::deque<NetMessage> messages;
    size_t bytes = 0;  // queued and in hand
    bool busy = false;
    bool continuation = false;
    bool waitingForRoom = false;
    bool roomSignal = false;  // room came while busy: do not start waiting at Done
    bool inTurn = false;
    bool readerWaiting = false;
  };
  bool ready(const Entry& e) const;
  void enqueueTurn(Entry& e);       // under mu_
  bool fits(const Entry& e) const;  // under mu_
  // Readers that may push again now, in the order they were refused; under mu_.
  void collectWakeups(std::vector<PeerRef>& out);
  void release(Entry* e, size_t bytes);

  const InboxLimits limits_;
  const std::function<void()> onReady_;
  const std::function<void(const PeerRef&)> wakeReader_;

  mutable std::mutex mu_;
  std::unordered_map<const Peer*, Entry> entries_;
  std::deque<const Peer*> turns_;    // peers that are ready, in turn order
  std::deque<const Peer*> waiting_;  // peers whose reader was refused, oldest first
  size_t total_ = 0;
  bool idle_ = true;  // the message thread found nothing at its last Next
};

// The bytes a queued message counts for: its payload plus the record around it.
size_t MessageBytes(const NetMessage& message);

}  // namespace dvnt::network
