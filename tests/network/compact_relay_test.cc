// Compact block relay against scripted peers over 127.0.0.1: a peer that never offers the mode
// sees today's protocol only, one that asks for pushes gets new blocks in compact form, blocks
// are rebuilt from the pool with only the missing transactions asked for, and compact input that
// no honest peer sends costs its sender while a mismatch a collision explains does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "network/relay/compact_block.h"
#include "network/transport/payloads.h"
#include "test_client.h"
#include "test_node.h"

namespace dvnt::network {
namespace {

using namespace std::chrono_literals;
using dvnt::testing::Eventually;
using dvnt::testing::LogCapture;
using primitives::Block;
using primitives::TxRef;
using testing::CommandsUntil;
using testing::Funded;
using testing::Message;
using testing::Node;
using testing::Served;
using testing::TestClient;

void Offer(TestClient& client, bool push) {
  client.Send(kCmdSendCmpct, SendCmpctMsg{push, kCompactVersion}.Encode());
  ASSERT_TRUE(client.ReceiveCommand(kCmdSendCmpct));
}

Bytes Compact(const Block& block, std::vector<uint32_t> prefill = {}) {
  std::vector<Hash> wtxids;
  for (const TxRef& tx : block.Txs) wtxids.push_back(tx->WTxID());
  return MakeCompactBlock(block, wtxids, 77, prefill).Encode();
}

TEST(CompactRelayTest, PeersThatNeverOfferSeeTodaysProtocolAndPushersGetCompactBlocks) {
  Node node;
  node.tc.AddBlocks(2);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient old(node.server.ListenAddr(), node.tc.params());
  TestClient fresh(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));
  Offer(fresh, /*push=*/true);

  const Block block = node.tc.AddBlock();
  node.server.BroadcastBlock(block);
  // The old peer: an inv and nothing else, as ever; it asks for the block and gets it whole.
  EXPECT_EQ(CommandsUntil(old, kCmdInv), std::vector<std::string>{"inv"});
  old.Send(kCmdGetData, InvMsg{{{kInvTypeBlock, block.Header.Hash()}}}.Encode());
  EXPECT_EQ(CommandsUntil(old, kCmdBlock), std::vector<std::string>{"block"});
  // The peer that asked for pushes: the compact form at once, no inv.
  std::vector<std::string> seen = CommandsUntil(fresh, kCmdCmpctBlock);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "inv"), 0);
  EXPECT_TRUE(Served(old));

  // A getdata for the compact form from a peer that never offered it is ignored as before.
  old.Send(kCmdGetData, InvMsg{{{kInvTypeCompactBlock, block.Header.Hash()}}}.Encode());
  old.Send(kCmdPing, Bytes(8, 5));
  EXPECT_EQ(CommandsUntil(old, kCmdPong), std::vector<std::string>{"pong"});
}

TEST(CompactRelayTest, BlockIsRebuiltFromThePoolAskingOnlyForWhatIsMissing) {
  LogCapture log;
  Funded f(4);
  ASSERT_EQ(Message(f.node.Start()), "ok");
  TestClient peer(f.node.server.ListenAddr(), f.node.tc.params());
  ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 1; }));
  Offer(peer, /*push=*/false);
  for (int i = 0; i < 2; ++i) peer.Send(kCmdTx, TxMsg{*f.payments[i]}.Encode());
  ASSERT_TRUE(Eventually([&] { return f.node.pool.Count() == 2; }));

  // Two of three payments pooled: only the third is asked for, by its position.
  const Block first = f.node.tc.BuildBlock({f.payments[0], f.payments[1], f.payments[2]});
  peer.Send(kCmdCmpctBlock, Compact(first));
  auto ask = peer.ReceiveCommand(kCmdGetBlockTxn);
  ASSERT_TRUE(ask);
  const GetBlockTxnMsg asked = DecodeGetBlockTxnMsg(ask->Payload).value();
  EXPECT_EQ(asked, (GetBlockTxnMsg{first.Header.Hash(), {3}}));
  peer.Send(kCmdBlockTxn, BlockTxnMsg{first.Header.Hash(), {f.payments[2]}}.Encode());
  ASSERT_TRUE(Eventually([&] { return f.node.tc.chain().BestHash() == first.Header.Hash(); }));
  EXPECT_EQ(f.node.pool.Count(), 0u);

  // An answer that rebuilds a block not matching its header (what a short id collision gives):
  // no ban, the block is asked for whole and accepted whole.
  const Block second = f.node.tc.BuildBlock({f.payments[3]});
  peer.Send(kCmdCmpctBlock, Compact(second));
  ASSERT_TRUE(peer.ReceiveCommand(kCmdGetBlockTxn));
  peer.Send(kCmdBlockTxn, BlockTxnMsg{second.Header.Hash(), {f.payments[0]}}.Encode());
  auto whole = peer.ReceiveCommand(kCmdGetData);
  ASSERT_TRUE(whole);
  const InvMsg wanted = DecodeInvMsg(whole->Payload).value();
  EXPECT_EQ(wanted.Items, (std::vector<InvVect>{{kInvTypeBlock, second.Header.Hash()}}));
  peer.Send(kCmdBlock, second.Serialize());
  ASSERT_TRUE(Eventually([&] { return f.node.tc.chain().BestHash() == second.Header.Hash(); }));
  EXPECT_EQ(log.CountContaining("[p2p] banning"), 0u);
  EXPECT_TRUE(Served(peer));
}

// A pushed block has no announcers to fall back on: when its sender does not answer for the
// missing transactions, it is asked for the block whole, and the block connects.
TEST(CompactRelayTest, APusherThatNeverAnswersIsAskedForTheWholeBlock) {
  PeerServerOptions options = testing::Fast();
  options.compactTimeout = 200ms;
  Funded f(1, options);
  ASSERT_EQ(Message(f.node.Start()), "ok");
  TestClient pusher(f.node.server.ListenAddr(), f.node.tc.params());
  ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 1; }));
  Offer(pusher, /*push=*/false);
  const Block block = f.node.tc.BuildBlock({f.payments[0]});
  pusher.Send(kCmdCmpctBlock, Compact(block));
  ASSERT_TRUE(pusher.ReceiveCommand(kCmdGetBlockTxn));
  // No answer: after the time allowed, the whole block is asked for.
  auto whole = pusher.ReceiveCommand(kCmdGetData, 10s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(DecodeInvMsg(whole->Payload).value().Items,
            (std::vector<InvVect>{{kInvTypeBlock, block.Header.Hash()}}));
  pusher.Send(kCmdBlock, block.Serialize());
  EXPECT_TRUE(Eventually([&] { return f.node.tc.chain().BestHash() == block.Header.Hash(); }));
}

TEST(CompactRelayTest, CompactInputNoHonestPeerSendsCostsItsSender) {
  LogCapture log;
  Funded f(2);
  ASSERT_EQ(Message(f.node.Start()), "ok");
  TestClient honest(f.node.server.ListenAddr(), f.node.tc.params());
  ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 1; }));
  Offer(honest, /*push=*/true);
  const Block announced = f.node.tc.AddBlock();
  f.node.server.BroadcastBlock(announced);
  ASSERT_TRUE(honest.ReceiveCommand(kCmdCmpctBlock));

  Block misfit = f.node.tc.BuildBlock({f.payments[0]});
  misfit.Header.Height += 1;  // not its parent's next
  // Blocks that do not connect or do not exist cost nothing but budget; the rest bans.
  struct Case {
    std::string name;
    std::string command;
    Bytes payload;
    bool banned;
  };
  const Hash hash = announced.Header.Hash();
  const std::vector<Case> cases = {
      {"index past the block", std::string(kCmdGetBlockTxn), GetBlockTxnMsg{hash, {0, 5}}.Encode(),
       true},
      {"header that does not fit its parent", std::string(kCmdCmpctBlock), Compact(misfit), true},
      {"malformed offer", std::string(kCmdSendCmpct), Bytes(3, 1), true},
      {"transactions of an unknown block", std::string(kCmdGetBlockTxn),
       GetBlockTxnMsg{Hash{9}, {0}}.Encode(), false},
      {"an unasked answer", std::string(kCmdBlockTxn), BlockTxnMsg{hash, {f.payments[1]}}.Encode(),
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string from = "127.0.0." + std::to_string(10 + i);
    TestClient hostile(f.node.server.ListenAddr(), f.node.tc.params(), true, from);
    ASSERT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 2; })) << c.name;
    Offer(hostile, /*push=*/false);
    if (c.command == kCmdGetBlockTxn && c.banned) {
      // Only a block the peer was told of is served by index: tell it first.
      hostile.Send(kCmdGetData, InvMsg{{{kInvTypeCompactBlock, hash}}}.Encode());
      ASSERT_TRUE(hostile.ReceiveCommand(kCmdCmpctBlock)) << c.name;
    }
    hostile.Send(c.command, c.payload);
    if (c.banned) {
      EXPECT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 1; })) << c.name;
      EXPECT_EQ(log.CountContaining("[p2p] banning " + hostile.Addr()), 1u) << c.name;
    } else {
      EXPECT_TRUE(Served(hostile)) << c.name;
      hostile.Socket().close();
      EXPECT_TRUE(Eventually([&] { return f.node.server.PeerCount() == 1; })) << c.name;
    }
    EXPECT_TRUE(Served(honest)) << c.name;
  }
  // The honest peer was given the block's transactions once, and only once.
  honest.Send(kCmdGetBlockTxn, GetBlockTxnMsg{hash, {0}}.Encode());
  EXPECT_EQ(CommandsUntil(honest, kCmdBlockTxn), std::vector<std::string>{"blocktxn"});
  honest.Send(kCmdGetBlockTxn, GetBlockTxnMsg{hash, {0}}.Encode());
  honest.Send(kCmdPing, Bytes(8, 4));
  EXPECT_EQ(CommandsUntil(honest, kCmdPong), std::vector<std::string>{"pong"});
  EXPECT_EQ(log.CountContaining("[p2p] banning"), 3u);
}

}  // namespace
}  // namespace dvnt::network
