// The inbox: peers served in turn, one unit at a time, within the byte bounds, and held back while
// their send queue is full.
#include "network/peers/inbox.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <vector>

#include "chain/params.h"
#include "network/peers/peer.h"

namespace dvnt::network {
namespace {

using boost::asio::ip::tcp;

// Peers on loopback connections that never run: the inbox only needs their identity.
struct Peers {
  explicit Peers(int n) {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    for (int i = 0; i < n; ++i) {
      remotes.emplace_back(io).connect(acceptor.local_endpoint());
      tcp::socket local(io);
      acceptor.accept(local);
      peers.push_back(Peer::NewPeer(std::move(local), chain::TestnetParams(), true));
    }
  }
  boost::asio::io_context io;
  std::vector<tcp::socket> remotes;
  std::vector<PeerRef> peers;
};

NetMessage Msg(size_t bytes, uint8_t tag = 0) { return NetMessage{{}, "ping", Bytes(bytes, tag)}; }

struct InboxFixture {
  explicit InboxFixture(int n, InboxLimits limits = {})
      : peers(n),
        inbox(
            limits, [this] { ++ready; }, [this](const PeerRef& p) { woken.push_back(p); }) {
    for (auto& p : peers.peers) inbox.Add(p);
  }
  const PeerRef& P(int i) { return peers.peers[i]; }
  bool Push(int i, size_t bytes, uint8_t tag = 0) {
    NetMessage m = Msg(bytes, tag);
    return inbox.Push(P(i), m);
  }
  // Takes the next unit and finishes it at once; the peer index and the message tag.
  std::pair<int, int> Step() {
    auto unit = inbox.Next();
    if (!unit) return {-1, -1};
    int index = 0;
    while (peers.peers[index] != unit->peer) ++index;
    const int tag = unit->message ? unit->message->Payload.at(0) : -1;
    inbox.Done(unit->peer, unit->bytes, false, false);
    return {index, tag};
  }

  Peers peers;
  int ready = 0;
  std::vector<PeerRef> woken;
  Inbox inbox;
};

TEST(InboxTest, PeersTakeTurnsSoAFloodDelaysOnlyItsSender) {
  InboxFixture f(3);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.Push(0, 10, 1));
  EXPECT_EQ(f.ready, 1);  // the idle thread is told once, not per message
  ASSERT_TRUE(f.Push(1, 10, 2));
  ASSERT_TRUE(f.Push(2, 10, 3));
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) order.push_back(f.Step().first);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 0, 0}));

  // A peer is never given two units at once: its next message waits for Done.
  auto unit = f.inbox.Next();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->peer, f.P(0));
  EXPECT_FALSE(f.inbox.Next());
  f.inbox.Done(unit->peer, unit->bytes, false, false);
  EXPECT_TRUE(f.inbox.Next());
}

TEST(InboxTest, ByteBoundsHoldReadersBackUntilHandlingFreesRoom) {
  const size_t one = MessageBytes(Msg(1000));
  InboxFixture f(3, InboxLimits{2 * one, 3 * one});
  // Per peer: a push is taken while the peer holds less than its bound.
  EXPECT_TRUE(f.Push(0, 1000));
  EXPECT_TRUE(f.Push(0, 1000));
  EXPECT_FALSE(f.Push(0, 1000));
  EXPECT_EQ(f.inbox.PeerBytes(f.P(0)), 2 * one);
  // In total: the next peer fits one more, then the server is full...
  EXPECT_TRUE(f.Push(1, 1000));
  EXPECT_FALSE(f.Push(1, 1000));
  // ...except for a peer holding nothing, which the others cannot starve.
  EXPECT_TRUE(f.Push(2, 1000));
  EXPECT_EQ(f.inbox.TotalBytes(), 4 * one);

  // Bytes count until the unit is done, not merely taken.
  auto unit = f.inbox.Next();
  ASSERT_TRUE(unit);
  EXPECT_EQ(f.inbox.TotalBytes(), 4 * one);
  f.inbox.Done(unit->peer, unit->bytes, false, false);
  EXPECT_EQ(f.inbox.TotalBytes(), 3 * one);
  EXPECT_TRUE(f.woken.empty());  // still full
  EXPECT_EQ(f.Step().first, 1);
  // Room for both refused readers, woken in the order they were refused.
  EXPECT_EQ(f.woken, (std::vector<PeerRef>{f.P(0), f.P(1)}));

  // A peer that leaves takes its queued bytes with it.
  f.inbox.Remove(f.P(0));
  EXPECT_EQ(f.inbox.TotalBytes(), one);
  EXPECT_TRUE(f.Push(0, 1000));  // swallowed: the peer has left
  EXPECT_EQ(f.inbox.TotalBytes(), one);
}

TEST(InboxTest, ContinuationsAndSendRoomDecideWhenAPeerHasItsTurn) {
  InboxFixture f(1);
  ASSERT_TRUE(f.Push(0, 10, 7));
  auto unit = f.inbox.Next();
  ASSERT_TRUE(unit && unit->message);
  // More of the peer's own work is pending: its next turn comes without a message.
  f.inbox.Done(unit->peer, unit->bytes, /*continuation=*/true, false);
  unit = f.inbox.Next();
  ASSERT_TRUE(unit);
  EXPECT_FALSE(unit->message);

  // Its send queue is full: no turn, whatever it sends, until the queue drains.
  f.inbox.Done(unit->peer, 0, false, /*waitForRoom=*/true);
  ASSERT_TRUE(f.Push(0, 10, 8));
  EXPECT_FALSE(f.inbox.Next());
  f.inbox.RoomAvailable(f.P(0));
  unit = f.inbox.Next();
  ASSERT_TRUE(unit && unit->message);

  // The queue drained while the unit was in hand: the peer does not start waiting at Done.
  ASSERT_TRUE(f.Push(0, 10, 9));
  f.inbox.RoomAvailable(f.P(0));
  f.inbox.Done(unit->peer, unit->bytes, false, /*waitForRoom=*/true);
  EXPECT_EQ(f.Step(), (std::pair<int, int>{0, 9}));
}

}  // namespace
}  // namespace dvnt::network
