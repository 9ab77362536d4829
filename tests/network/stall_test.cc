// Peers that try to stall sync and relay, or to turn the node against honest peers, scripted over
// 127.0.0.1: a header whose block is withheld, announcers that never deliver, a peer on a
// competing branch, connections that never say a word. Each ends with an honest peer served, the
// honest block accepted and announced, and no honest peer banned or evicted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "network/transport/payloads.h"
#include "test_client.h"
#include "test_node.h"
#include "util/hex.h"

namespace dvnt::network {
namespace {

using namespace std::chrono_literals;
using dvnt::testing::Eventually;
using dvnt::testing::LogCapture;
using primitives::Block;
using testing::Fast;
using testing::Message;
using testing::Node;
using testing::TestClient;
using util::ToHex;

Bytes Inv(const Block& block) {
  InvMsg inv;
  inv.Items.push_back({kInvTypeBlock, block.Header.Hash()});
  return inv.Encode();
}

// Plays an honest peer that has blocks: answers getheaders with their headers and getdata with
// their bodies until done() holds; false when 20 s pass or the connection ends first. It pings
// between looks, so that every wait ends with a message rather than a cancelled read (which could
// lose part of a packet).
bool ServeUntil(TestClient& client, const std::vector<Block>& blocks,
                const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    client.Send(kCmdPing, Bytes(8, 7));
    while (true) {
      auto got = client.Receive(5s);
      if (!got || !*got) return done();
      const NetMessage& m = **got;
      if (m.Command == kCmdPong) break;
      if (m.Command == kCmdGetHeaders) {
        HeadersMsg headers;
        for (const Block& b : blocks) headers.Headers.push_back(b.Header);
        client.Send(kCmdHeaders, headers.Encode());
      } else if (m.Command == kCmdGetData) {
        const InvMsg asked = DecodeInvMsg(m.Payload).value();
        for (const InvVect& item : asked.Items) {
          for (const Block& b : blocks) {
            if (b.Header.Hash() == item.Hash) client.Send(kCmdBlock, b.Serialize());
          }
        }
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether client is told of hash within 10 s.
bool Announced(TestClient& client, const Hash& hash) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto inv = client.ReceiveCommand(kCmdInv, left);
    if (!inv) return false;
    const InvMsg items = DecodeInvMsg(inv->Payload).value();
    for (const InvVect& item : items.Items) {
      if (item.Hash == hash) return true;
    }
  }
}

// Whether the client's connection is closed within 10 s.
bool Dropped(TestClient& client) {
  while (true) {
    auto next = client.Receive(10s);
    if (!next) return false;
    if (!*next) return true;
  }
}

// A peer offers a header on our tip, is asked for its block and never delivers it: it leaves, or
// stays beside an honest peer, or stays as our only source. The download stops waiting for it,
// and an honest block at the same height is fetched, accepted and announced.
TEST(StallTest, WithheldBlockDoesNotStopSyncOrAnnouncements) {
  enum class Withholder { kLeaves, kStaysBesideHonest, kStaysAlone };
  for (Withholder how :
       {Withholder::kLeaves, Withholder::kStaysBesideHonest, Withholder::kStaysAlone}) {
    SCOPED_TRACE(static_cast<int>(how));
    LogCapture log;
    PeerServerOptions options = Fast();
    options.syncStallTimeout = 300ms;
    Node node(options);
    node.tc.AddBlocks(2);
    ASSERT_EQ(Message(node.Start()), "ok");
    TestClient observer(node.server.ListenAddr(), node.tc.params());
    TestClient honest(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.3");
    auto withholder =
        std::make_unique<TestClient>(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.2");
    ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 3; }));

    const Block withheld = node.tc.BuildBlock();
    const Block block = node.tc.BuildBlock({}, nullptr, [](Block& b) { b.Header.Timestamp += 1; });
    withholder->Send(kCmdHeaders, HeadersMsg{{withheld.Header}}.Encode());
    ASSERT_TRUE(withholder->ReceiveCommand(kCmdGetData, 5s));
    if (how == Withholder::kLeaves) withholder.reset();
    if (how == Withholder::kStaysAlone) {
      // Given a few deadlines as our only source, then dropped.
      EXPECT_TRUE(Dropped(*withholder));
      EXPECT_EQ(log.CountContaining("[sync] peer " + withholder->Addr() + " held up"), 1u);
    }

    honest.Send(kCmdInv, Inv(block));
    ASSERT_TRUE(ServeUntil(honest, {block},
                           [&] { return node.tc.chain().BestHash() == block.Header.Hash(); }));
    EXPECT_TRUE(Announced(observer, block.Header.Hash()));
    EXPECT_EQ(node.server.Stats().bans, 0u);
  }
}

// Nine peers announce a block first and never serve it. An honest peer that has given us a block
// before is asked at once; one that has not is asked once the silent ones have had their turn;
// and the silent ones, having let a block time out, go behind the next honest announcer.
TEST(StallTest, SilentAnnouncersCannotHideABlock) {
  PeerServerOptions options = Fast();
  options.blockRetry = 500ms;
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient proven(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.2");
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < 9; ++i) {
    silent.push_back(std::make_unique<TestClient>(node.server.ListenAddr(), node.tc.params()));
  }
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 10; }));
  std::vector<Block> blocks{node.tc.BuildBlock()};
  for (int i = 0; i < 3; ++i) blocks.push_back(node.tc.BuildBlock({}, &blocks.back().Header));
  const auto accepted = [&](const Block& b) {
    return [&node, &b] { return node.tc.chain().BestHash() == b.Header.Hash(); };
  };
  // The proven peer earns its rank.
  proven.Send(kCmdInv, Inv(blocks[0]));
  ASSERT_TRUE(ServeUntil(proven, blocks, accepted(blocks[0])));

  auto announce_silently = [&](const Block& b) {
    for (auto& s : silent) {
      s->Send(kCmdInv, Inv(b));
      s->Send(kCmdPing, Bytes(8, 1));
    }
    ASSERT_TRUE(silent[0]->ReceiveCommand(kCmdGetData, 5s));
    // A peer's messages are handled in order: once each pong is back, all nine announcements
    // were heard before anyone else's, however loaded the machine.
    for (auto& s : silent) ASSERT_TRUE(s->ReceiveCommand(kCmdPong, 5s));
  };
  // Asked at once, beside the silent peer asked first.
  announce_silently(blocks[1]);
  auto start = std::chrono::steady_clock::now();
  proven.Send(kCmdInv, Inv(blocks[1]));
  ASSERT_TRUE(proven.ReceiveCommand(kCmdGetData, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  proven.Send(kCmdBlock, blocks[1].Serialize());
  ASSERT_TRUE(Eventually(accepted(blocks[1])));

  // A newcomer with no record waits its turn behind the nine, but it comes.
  TestClient fresh(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.3");
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 11; }));
  announce_silently(blocks[2]);
  fresh.Send(kCmdInv, Inv(blocks[2]));
  ASSERT_TRUE(ServeUntil(fresh, blocks, accepted(blocks[2])));

  // Every silent peer has let a block time out now: the next newcomer is asked second.
  TestClient next(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.4");
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 12; }));
  announce_silently(blocks[3]);
  start = std::chrono::steady_clock::now();
  next.Send(kCmdInv, Inv(blocks[3]));
  ASSERT_TRUE(ServeUntil(next, blocks, accepted(blocks[3])));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(node.server.Stats().bans, 0u);
}

// Two blocks at one height: the node keeps the first and stores the other beside it. A peer on the
// other branch offers its headers, which build on the stored sibling: they connect, the heavier
// branch is fetched and wins, and nobody is banned.
TEST(StallTest, PeerOnACompetingBranchIsFollowedNotBanned) {
  LogCapture log;
  Node node;
  node.tc.AddBlocks(2);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient observer(node.server.ListenAddr(), node.tc.params());
  TestClient first(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.2");
  TestClient other(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.3");
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 3; }));

  const primitives::BlockHeader parent =
      node.tc.chain().GetBlockHeader(node.tc.chain().BestHeader().PreviousHash).value();
  const Block sibling = node.tc.BuildBlock({}, &parent, [](Block& b) { b.Header.Timestamp += 1; });
  const Block heavier = node.tc.BuildBlock({}, &sibling.Header);
  first.Send(kCmdBlock, sibling.Serialize());
  ASSERT_TRUE(Eventually([&] { return node.tc.chain().GetBlockHeader(sibling.Header.Hash()); }));

  other.Send(kCmdHeaders, HeadersMsg{{sibling.Header, heavier.Header}}.Encode());
  ASSERT_TRUE(ServeUntil(other, {sibling, heavier},
                         [&] { return node.tc.chain().BestHash() == heavier.Header.Hash(); }));
  EXPECT_TRUE(Announced(observer, heavier.Header.Hash()));
  EXPECT_EQ(node.server.Stats().bans, 0u);
  EXPECT_EQ(log.CountContaining("banning"), 0u);
}

// With the table full of handshaken peers, connections that never send a byte wait in their
// handshake and evict nobody; an honest newcomer that completes its handshake makes room.
TEST(StallTest, SilentConnectionsDoNotEvictEstablishedPeers) {
  PeerServerOptions options = Fast();
  options.maxPeers = 8;
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");
  std::vector<std::unique_ptr<TestClient>> honest;
  for (int i = 0; i < 8; ++i) {
    honest.push_back(std::make_unique<TestClient>(node.server.ListenAddr(), node.tc.params()));
  }
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 8; }));
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<TestClient>(node.server.ListenAddr(), node.tc.params(),
                                                  /*handshake=*/false, "127.0.0.2"));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(node.server.Stats().evictions, 0u);
  for (auto& c : honest) {
    c->Send(kCmdPing, Bytes(8, 1));
    EXPECT_TRUE(c->ReceiveCommand(kCmdPong, 5s));
  }
  EXPECT_EQ(node.server.PeerCount(), 8u);

  TestClient newcomer(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.3");
  newcomer.Send(kCmdPing, Bytes(8, 2));
  EXPECT_TRUE(newcomer.ReceiveCommand(kCmdPong, 5s));
  EXPECT_EQ(node.server.Stats().evictions, 1u);
  EXPECT_EQ(node.server.PeerCount(), 8u);
}

// A peer that claims the greatest height there is and shows nothing holds the initial-sync wait
// only while its claim is young; a peer that shows its blocks counts for them.
TEST(StallTest, UnshownHeightClaimHoldsNothingBack) {
  PeerServerOptions options = Fast();
  options.claimGrace = 500ms;
  Node node(options);
  node.tc.AddBlocks(2);
  ASSERT_EQ(Message(node.Start()), "ok");
  const Block block = node.tc.BuildBlock();
  VersionMsg version;
  version.Version = kProtocolVersion;
  version.StartHeight = std::numeric_limits<int32_t>::max();
  TestClient liar(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.2");
  liar.Send(kCmdVersion, version.Encode());
  ASSERT_TRUE(liar.ReceiveCommand(kCmdGetHeaders, 5s));
  version.StartHeight = 3;
  TestClient honest(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.3");
  honest.Send(kCmdVersion, version.Encode());
  ASSERT_TRUE(ServeUntil(honest, {block},
                         [&] { return node.tc.chain().BestHash() == block.Header.Hash(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Message(node.server.WaitForInitialSync(start + 20s)), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(node.server.BestPeerHeight(), (std::pair<int32_t, size_t>{3, 2}));
}

// Every local process shares the machine's own address: a misbehaving one is banned by its
// connection, and the next local peer is served.
TEST(StallTest, MisbehaviourFromTheMachinesOwnAddressBansOnlyThatConnection) {
  LogCapture log;
  Node node;
  ASSERT_EQ(Message(node.Start()), "ok");
  {
    TestClient hostile(node.server.ListenAddr(), node.tc.params());
    hostile.Send(kCmdInv, Bytes{0xFD});  // a count that cannot be read
    EXPECT_TRUE(Dropped(hostile));
    EXPECT_EQ(log.CountContaining("[p2p] banning " + hostile.Addr() + " for "), 1u);
  }
  TestClient next(node.server.ListenAddr(), node.tc.params());
  next.Send(kCmdPing, Bytes(8, 3));
  EXPECT_TRUE(next.ReceiveCommand(kCmdPong, 5s));
  EXPECT_EQ(log.CountContaining("refusing banned address"), 0u);
}

}  // namespace
}  // namespace dvnt::network
