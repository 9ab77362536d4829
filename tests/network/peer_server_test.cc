// The peer server over real TCP on 127.0.0.1, with its waits shortened: connections and their
// limits, seeds, the send policies, message answers, chain sync, block and transaction relay.
#include "network/peer_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "chain/taproot_helpers.h"
#include "chain/test_chain.h"
#include "common/log_capture.h"
#include "consensus/pow.h"
#include "network/transport/payloads.h"
#include "test_client.h"
#include "test_node.h"
#include "util/hex.h"

namespace dvnt::network {
namespace {

using namespace std::chrono_literals;
using dvnt::testing::Eventually;
using dvnt::testing::LogCapture;
using dvnt::testing::TestChain;
using primitives::Block;
using testing::Fast;
using ::testing::HasSubstr;
using testing::Message;
using testing::Node;
using testing::TestClient;
using util::ToHex;

// The i-th hash of a set that no chain or pool holds.
Hash MadeUpHash(uint32_t i) {
  Hash h{};
  std::memcpy(h.data(), &i, sizeof i);
  h[31] = 0xAB;
  return h;
}

TEST(PeerServerTest, NodesSyncRelayAndListEachOther) {
  LogCapture log;
  Node a, b;
  a.tc.AddBlocks(30);
  ASSERT_EQ(Message(a.Start()), "ok");
  ASSERT_EQ(Message(b.Start()), "ok");
  ASSERT_EQ(Message(b.server.ConnectPeer(a.server.ListenAddr())), "ok");
  ASSERT_TRUE(Eventually([&] { return b.tc.chain().BestHeight() == 30; }));
  EXPECT_EQ(b.tc.chain().BestHash(), a.tc.chain().BestHash());

  // A new block on a is announced and fetched.
  Block next = a.tc.AddBlock();
  a.server.BroadcastBlock(next);
  ASSERT_TRUE(Eventually([&] { return b.tc.chain().BestHash() == next.Header.Hash(); }));

  ASSERT_TRUE(Eventually([&] { return a.server.GetPeerInfo().size() == 1; }));
  auto seen_by_a = a.server.GetPeerInfo()[0];
  EXPECT_TRUE(seen_by_a.inbound);
  EXPECT_EQ(seen_by_a.useragent, "/Dorvanted:0.1.0/");
  EXPECT_EQ(seen_by_a.startheight, 0);
  EXPECT_EQ(seen_by_a.version, 70001u);
  auto seen_by_b = b.server.GetPeerInfo().at(0);
  EXPECT_FALSE(seen_by_b.inbound);
  EXPECT_EQ(seen_by_b.addr, a.server.ListenAddr());
  EXPECT_EQ(seen_by_b.startheight, 30);
  EXPECT_EQ(b.server.BestPeerHeight(), std::make_pair(int32_t{30}, size_t{1}));

  EXPECT_EQ(Message(b.server.ConnectPeer(a.server.ListenAddr())),
            "already connected to " + a.server.ListenAddr());
  EXPECT_EQ(Message(a.server.ConnectPeer(a.server.ListenAddr())),
            "refusing self-dial to " + a.server.ListenAddr());
  EXPECT_EQ(log.Count("[p2p] broadcast block " + ToHex(next.Header.Hash()) + " to 1 peers"), 1u);

  b.server.Stop();
  b.server.Stop();
  ASSERT_TRUE(Eventually([&] { return a.server.PeerCount() == 0; }));
}

TEST(PeerServerTest, SilentPeerTimesOutAndMaxPeersRefusesMore) {
  LogCapture log;
  PeerServerOptions options = Fast();
  options.readTimeout = 300ms;
  options.maxPeers = 1;
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");

  // A peer that has given us a valid block is not evicted for a newcomer: the table is full.
  TestClient silent(node.server.ListenAddr(), node.tc.params());
  Block block = node.tc.BuildBlock();
  silent.Send(kCmdBlock, block.Serialize());
  ASSERT_TRUE(Eventually(
      [&] { return log.CountContaining("[p2p] accepted block " + ToHex(block.Header.Hash())); }));
  TestClient refused(node.server.ListenAddr(), node.tc.params(), /*handshake=*/false);
  ASSERT_TRUE(Eventually(
      [&] { return log.Count("[p2p] max peers reached (1), rejecting " + refused.Addr()) == 1; }));

  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 0; }));
  EXPECT_EQ(log.Count("[peer " + silent.Addr() + "] read error: i/o timeout"), 1u);
  EXPECT_EQ(log.Count("[p2p] inbound peer " + silent.Addr() + " disconnected"), 1u);
}

TEST(PeerServerTest, SeedsAreDeduplicatedSelfSkippedAndRetriedWithBackoff) {
  LogCapture log;
  Node node;
  ASSERT_EQ(Message(node.Start()), "ok");
  const std::string own = node.server.ListenAddr();
  const std::string closed = "127.0.0.1:" + std::to_string(dvnt::testing::FreePort());
  node.server.ConnectSeeds({" " + closed + " ", closed, "", own, "seed.dorvant.invalid:9333"});

  const std::string prefix = "[p2p] seed " + closed + " dial failed: dial " + closed + ": ";
  ASSERT_TRUE(Eventually([&] { return log.CountContaining(prefix) >= 7; }));
  node.server.Stop();
  std::vector<std::string> retries;
  for (const auto& line : log.Lines()) {
    if (line.rfind(prefix, 0) == 0) retries.push_back(line.substr(line.rfind(" (retry in ")));
  }
  ASSERT_GE(retries.size(), 7u);
  EXPECT_THAT(std::vector(retries.begin(), retries.begin() + 7),
              ::testing::ElementsAre(" (retry in 5ms)", " (retry in 10ms)", " (retry in 20ms)",
                                     " (retry in 40ms)", " (retry in 60ms)", " (retry in 60ms)",
                                     " (retry in 60ms)"));
  EXPECT_EQ(log.Count("[p2p] skipping self-seed " + own), 1u);
  EXPECT_GE(log.Count("[p2p] seed seed.dorvant.invalid:9333 dial failed: dial "
                      "seed.dorvant.invalid:9333: lookup seed.dorvant.invalid: reserved name "
                      "never resolves (retry in 5ms)"),
            1u);
}

TEST(PeerServerTest, LocatorForHeight100) {
  Node node;
  node.tc.AddBlocks(100);
  std::vector<Hash> want;
  for (uint64_t h : {100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 89, 85, 77, 61, 29, 0}) {
    want.push_back(node.tc.chain().GetBlockHashAtHeight(h).value());
  }
  EXPECT_EQ(node.server.BlockLocator(), want);
}

TEST(PeerServerTest, GetBlocksAndGetHeadersAnswers) {
  Node node;
  node.tc.AddBlocks(2005);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient client(node.server.ListenAddr(), node.tc.params());
  auto hash_at = [&](uint64_t h) { return node.tc.chain().GetBlockHashAtHeight(h).value(); };

  GetBlocksMsg unknown;
  unknown.BlockLocator = {Hash{0x42}};
  client.Send(kCmdGetBlocks, unknown.Encode());
  auto inv = client.ReceiveCommand(kCmdInv);
  ASSERT_TRUE(inv);
  auto items = DecodeInvMsg(inv->Payload).value().Items;
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items.front().Hash, hash_at(1));
  EXPECT_EQ(items.back().Hash, hash_at(500));

  GetBlocksMsg stopped;
  stopped.BlockLocator = {Hash{0x42}, hash_at(10)};
  stopped.StopHash = hash_at(13);
  client.Send(kCmdGetBlocks, stopped.Encode());
  inv = client.ReceiveCommand(kCmdInv);
  ASSERT_TRUE(inv);
  items = DecodeInvMsg(inv->Payload).value().Items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (InvVect{kInvTypeBlock, hash_at(11)}));
  EXPECT_EQ(items[2].Hash, hash_at(13));

  client.Send(kCmdGetHeaders, GetHeadersMsg{}.Encode());
  auto headers = client.ReceiveCommand(kCmdHeaders);
  ASSERT_TRUE(headers);
  auto list = DecodeHeadersMsg(headers->Payload).value().Headers;
  ASSERT_EQ(list.size(), 2000u);
  EXPECT_EQ(list.front().Height, 1u);
  EXPECT_EQ(list.back().Hash(), hash_at(2000));
}

// A peer still on a branch we left sends a locator that starts with blocks we hold only on that
// side branch: the answer must start where the branches part, or the peer can never connect it.
TEST(PeerServerTest, LocatorOfAPeerOnOurSideBranchIsAnsweredFromTheFork) {
  Node node;
  node.tc.AddBlocks(5);
  const Block fork_point = node.tc.AddBlock();  // height 6
  node.tc.AddBlock();                           // 7 on the main chain
  // A rival 7 and 8 that the node stores beside its main chain, then overtaken by 8, 9 and 10.
  Block side = node.tc.BuildBlock({}, &fork_point.Header, [](Block& b) { b.Header.Version = 2; });
  (void)node.tc.chain().ProcessBlock(side);  // stored, and reported as not taking the lead
  node.tc.AddBlocks(3);
  auto hash_at = [&](uint64_t h) { return node.tc.chain().GetBlockHashAtHeight(h).value(); };
  ASSERT_NE(hash_at(7), side.Header.Hash());
  ASSERT_TRUE(node.tc.chain().GetBlockHeader(side.Header.Hash()));
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient client(node.server.ListenAddr(), node.tc.params());

  GetBlocksMsg blocks;
  blocks.BlockLocator = {side.Header.Hash(), fork_point.Header.Hash()};
  client.Send(kCmdGetBlocks, blocks.Encode());
  auto inv = client.ReceiveCommand(kCmdInv);
  ASSERT_TRUE(inv);
  auto items = DecodeInvMsg(inv->Payload).value().Items;
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front().Hash, hash_at(7));

  GetHeadersMsg headers;
  headers.BlockLocator = blocks.BlockLocator;
  client.Send(kCmdGetHeaders, headers.Encode());
  auto answer = client.ReceiveCommand(kCmdHeaders);
  ASSERT_TRUE(answer);
  auto list = DecodeHeadersMsg(answer->Payload).value().Headers;
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().Hash(), hash_at(7));
}

// Only the first 101 hashes of a locator are looked at: a known hash right after 100 unknown ones
// starts the answer, one after 101 does not (the answer then starts at the genesis block).
TEST(PeerServerTest, LocatorIsReadUpToItsBound) {
  Node node;
  node.tc.AddBlocks(5);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient client(node.server.ListenAddr(), node.tc.params());
  auto hash_at = [&](uint64_t h) { return node.tc.chain().GetBlockHashAtHeight(h).value(); };
  for (const auto& [unknown, first_answered] : {std::pair{100u, 4u}, std::pair{101u, 1u}}) {
    GetHeadersMsg msg;
    for (uint32_t i = 0; i < unknown; ++i) msg.BlockLocator.push_back(MadeUpHash(i));
    msg.BlockLocator.push_back(hash_at(3));
    client.Send(kCmdGetHeaders, msg.Encode());
    auto answer = client.ReceiveCommand(kCmdHeaders);
    ASSERT_TRUE(answer);
    auto list = DecodeHeadersMsg(answer->Payload).value().Headers;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().Hash(), hash_at(first_answered)) << unknown;
  }
}

TEST(PeerServerTest, HeaderWithoutWorkDisconnectsAndRequestsNothing) {
  LogCapture log;
  Node node;
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient client(node.server.ListenAddr(), node.tc.params());
  Block good = node.tc.BuildBlock();
  primitives::BlockHeader bad = node.tc.BuildBlock().Header;
  bad.Bits = 0x03000001;  // target 1: its hash cannot meet it
  HeadersMsg msg;
  msg.Headers = {good.Header, bad};
  client.Send(kCmdHeaders, msg.Encode());
  auto next = client.Receive();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next) << "got " << (**next).Command;  // the connection ends; no getdata came first
  EXPECT_EQ(log.Count("[p2p] headers: invalid PoW in header " + ToHex(bad.Hash()) + " from " +
                      client.Addr() + ", disconnecting"),
            1u);
}

// Blocks whose parent is unknown ask for a sync at most once per throttle period, and are not
// logged as rejected.
TEST(PeerServerTest, OrphanBlocksTriggerOneThrottledSyncRequest) {
  LogCapture log;
  PeerServerOptions options = Fast();
  options.syncThrottle = 1h;
  options.syncInterval = 1h;
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient client(node.server.ListenAddr(), node.tc.params());
  primitives::BlockHeader stranger = node.tc.chain().BestHeader();
  stranger.PreviousHash[0] ^= 0x55;
  for (int i = 0; i < 3; ++i) {
    stranger.Timestamp += 1;
    client.Send(kCmdBlock, node.tc.BuildBlock({}, &stranger).Serialize());
  }
  client.Send(kCmdPing, Bytes(8, 7));
  int getblocks = 0;
  while (true) {
    auto m = client.Receive();
    ASSERT_TRUE(m && *m);
    if ((**m).Command == kCmdGetBlocks) ++getblocks;
    if ((**m).Command == kCmdPong) break;
  }
  EXPECT_EQ(getblocks, 1);
  EXPECT_EQ(log.CountContaining("rejected block"), 0u);
}

// A fresh node syncs headers first from two nodes and a peer that serves headers but holds back
// every block, with room for only a few blocks ahead of their turn: the staller is dropped, the
// blocks come from the others and connect in order, and the progress is logged meanwhile.
TEST(PeerServerTest, SyncsFromSeveralPeersPastAStaller) {
  LogCapture log;
  constexpr int kBlocks = 240;
  PeerServerOptions options = Fast();
  options.syncStallTimeout = 300ms;
  options.syncProgressLog = 20ms;
  options.syncPerPeer = 4;
  options.syncWindow = 64;
  options.syncBufferBytes = 16 << 10;
  Node a, b, fresh(options);
  a.tc.AddBlocks(kBlocks);
  std::vector<primitives::BlockHeader> headers;
  for (int h = 1; h <= kBlocks; ++h) {
    auto block = a.tc.chain().GetBlock(a.tc.chain().GetBlockHashAtHeight(h).value()).value();
    ASSERT_TRUE(b.tc.chain().ProcessBlock(block));
    headers.push_back(block.Header);
  }
  for (Node* n : {&a, &b, &fresh}) ASSERT_EQ(Message(n->Start()), "ok");

  // The staller announces the chain and answers getheaders, and nothing else.
  TestClient staller(fresh.server.ListenAddr(), fresh.tc.params());
  VersionMsg version;
  version.Version = kProtocolVersion;
  version.StartHeight = kBlocks;
  staller.Send(kCmdVersion, version.Encode());
  auto asked = staller.ReceiveCommand(kCmdGetHeaders);
  ASSERT_TRUE(asked);
  HeadersMsg all;
  all.Headers = headers;
  staller.Send(kCmdHeaders, all.Encode());
  ASSERT_TRUE(staller.ReceiveCommand(kCmdGetData));  // it is asked for blocks first

  ASSERT_EQ(Message(fresh.server.ConnectPeer(a.server.ListenAddr())), "ok");
  ASSERT_EQ(Message(fresh.server.ConnectPeer(b.server.ListenAddr())), "ok");
  ASSERT_TRUE(Eventually([&] { return fresh.tc.chain().BestHeight() == kBlocks; }));
  EXPECT_EQ(fresh.tc.chain().BestHash(), a.tc.chain().BestHash());
  EXPECT_EQ(log.CountContaining("[sync] peer " + staller.Addr() + " held up the block download"),
            1u);
  // The staller's connection is gone; it got no block it could have served either.
  while (true) {
    auto m = staller.Receive(5s);
    ASSERT_TRUE(m);
    if (!*m) break;
  }
  EXPECT_GE(log.CountContaining("[sync] height="), 1u);
  EXPECT_TRUE(Eventually([&] {
    return log.Count("[sync] caught up with the best header at height " +
                     std::to_string(kBlocks)) == 1;
  }));
  // Every block was accepted once, in order.
  uint64_t last = 0;
  for (const auto& line : log.Lines()) {
    const auto at = line.find(" height=");
    if (line.rfind("[p2p] accepted block ", 0) != 0 || at == std::string::npos) continue;
    const uint64_t h = std::stoull(line.substr(at + 8));
    EXPECT_EQ(h, last + 1);
    last = h;
  }
  EXPECT_EQ(last, static_cast<uint64_t>(kBlocks));
}

// A block accepted from one peer is announced to every other peer, not to its sender.
TEST(PeerServerTest, AcceptedBlockIsAnnouncedToAllButItsSender) {
  Node node;
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient sender(node.server.ListenAddr(), node.tc.params());
  TestClient other(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));
  Block block = node.tc.BuildBlock();
  sender.Send(kCmdBlock, block.Serialize());
  sender.Send(kCmdPing, Bytes(8, 1));

  auto inv = other.ReceiveCommand(kCmdInv);
  ASSERT_TRUE(inv);
  EXPECT_EQ(DecodeInvMsg(inv->Payload).value().Items,
            (std::vector<InvVect>{{kInvTypeBlock, block.Header.Hash()}}));
  // The sender's answers arrive in order: its pong, and no announcement before it.
  while (true) {
    auto m = sender.Receive();
    ASSERT_TRUE(m && *m);
    ASSERT_NE((**m).Command, kCmdInv);
    if ((**m).Command == kCmdPong) break;
  }
  EXPECT_EQ(node.tc.chain().BestHash(), block.Header.Hash());
}

// A block announced by two peers is fetched from the first only; the second is asked once the
// first has let the retry time pass without delivering (a peer that lies about having it).
TEST(PeerServerTest, BlockAnnouncedTwiceIsAskedOfTheSecondOnlyWhenTheFirstIsLate) {
  auto options = Fast();
  options.blockRetry = std::chrono::milliseconds(300);
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient liar(node.server.ListenAddr(), node.tc.params());
  TestClient honest(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));
  Block block = node.tc.BuildBlock();
  InvMsg inv;
  inv.Items.push_back({kInvTypeBlock, block.Header.Hash()});
  liar.Send(kCmdInv, inv.Encode());
  ASSERT_TRUE(liar.ReceiveCommand(kCmdGetData));
  const auto announced = std::chrono::steady_clock::now();
  honest.Send(kCmdInv, inv.Encode());
  auto asked = honest.ReceiveCommand(kCmdGetData, 5s);
  ASSERT_TRUE(asked);
  EXPECT_GE(std::chrono::steady_clock::now() - announced, 250ms);
  EXPECT_EQ(DecodeInvMsg(asked->Payload).value().Items, inv.Items);
  honest.Send(kCmdBlock, block.Serialize());
  ASSERT_TRUE(Eventually([&] { return node.tc.chain().BestHash() == block.Header.Hash(); }));
}

// A peer that floods announcements of transactions it never serves is asked for them, but the
// items in flight stop at their bound, and an honest peer's transaction announced meanwhile is
// asked of it at once (not after the retry time) and admitted.
TEST(PeerServerTest, FloodOfUnservedAnnouncementsLeavesAnHonestPeerServed) {
  auto options = Fast();
  options.inFlightItems = 100;
  options.txRetry = 5s;
  Node node(options);
  Block funded = node.tc.AddBlock();
  node.tc.AddBlocks(100);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient flooder(node.server.ListenAddr(), node.tc.params());
  TestClient honest(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));

  InvMsg flood;
  for (uint32_t i = 0; i < 4000; ++i) flood.Items.push_back({kInvTypeTx, MadeUpHash(i)});
  flooder.Send(kCmdInv, flood.Encode());
  ASSERT_TRUE(flooder.ReceiveCommand(kCmdGetData));

  dvnt::testing::Coin coin = TestChain::CoinbaseCoin(funded);
  auto tx = node.tc.Spend({coin}, {{coin.output.Value - 1000, node.tc.minerScript()}});
  InvMsg inv;
  inv.Items.push_back({kInvTypeTx, tx->TxID()});
  const auto announced = std::chrono::steady_clock::now();
  honest.Send(kCmdInv, inv.Encode());
  auto asked = honest.ReceiveCommand(kCmdGetData, 5s);
  ASSERT_TRUE(asked);
  EXPECT_LT(std::chrono::steady_clock::now() - announced, 2s);
  EXPECT_EQ(DecodeInvMsg(asked->Payload).value().Items, inv.Items);
  honest.Send(kCmdTx, TxMsg{*tx}.Encode());
  EXPECT_TRUE(Eventually([&] { return node.pool.Has(tx->TxID()); }));
}

TEST(PeerServerTest, TransactionsAreAdmittedOrphanedAndRelayed) {
  LogCapture log;
  Node node;
  Block first = node.tc.AddBlock();
  node.tc.AddBlocks(100);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient sender(node.server.ListenAddr(), node.tc.params());
  TestClient other(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));

  dvnt::testing::Coin coin = TestChain::CoinbaseCoin(first);
  auto parent = node.tc.Spend({coin}, {{coin.output.Value - 1000, node.tc.minerScript()}});
  dvnt::testing::Coin change{{parent->TxID(), 0}, parent->Outputs[0]};
  auto child = node.tc.Spend({change}, {{change.output.Value - 500, node.tc.minerScript()}});
  dvnt::testing::Coin unknown{{Hash{9}, 0}, coin.output};
  auto stray = node.tc.Spend({unknown}, {{1, node.tc.minerScript()}});

  // The child's parent is unknown: kept as an orphan, silently.
  sender.Send(kCmdTx, TxMsg{*child}.Encode());
  sender.Send(kCmdTx, TxMsg{*stray}.Encode());
  sender.Send(kCmdTx, TxMsg{*parent}.Encode());
  auto inv = other.ReceiveCommand(kCmdInv);
  ASSERT_TRUE(inv);
  EXPECT_EQ(DecodeInvMsg(inv->Payload).value().Items,
            (std::vector<InvVect>{{kInvTypeTx, parent->TxID()}}));
  EXPECT_TRUE(node.pool.Has(parent->TxID()));
  EXPECT_EQ(log.Count("[p2p] accepted tx " + ToHex(parent->TxID()) + " from " + sender.Addr() +
                      " (fee=1000 atoms)"),
            1u);
  // Released with its parent pooled but unconfirmed, the child fails admission.
  ASSERT_TRUE(Eventually([&] {
    return log.CountContaining("[p2p] tx " + ToHex(child->TxID()) + " rejected at admission: ") ==
           1;
  }));
  EXPECT_FALSE(node.pool.Has(child->TxID()));
  EXPECT_EQ(node.orphans.Count(), 1u);  // the stray

  // The same transaction again: refused by the pool, neither logged nor relayed again.
  sender.Send(kCmdTx, TxMsg{*parent}.Encode());
  sender.Send(kCmdPing, Bytes(8, 2));
  ASSERT_TRUE(sender.ReceiveCommand(kCmdPong));
  EXPECT_EQ(log.CountContaining("[p2p] accepted tx " + ToHex(parent->TxID())), 1u);
}

// Transactions admitted within one announcement round reach the other peers in one inv, and not
// the peer they came from.
// A pooled payment and a block that spends its coin in another transaction: once the block is
// accepted, the payment can never confirm, and leaves the pool.
TEST(PeerServerTest, BlockSpendingAPooledPaymentsCoinEmptiesThePool) {
  Node node;
  Block funded = node.tc.AddBlock();
  node.tc.AddBlocks(100);
  ASSERT_EQ(Message(node.Start()), "ok");
  const dvnt::testing::Coin coin = TestChain::CoinbaseCoin(funded);
  auto payment = node.tc.Spend({coin}, {{coin.output.Value - 1000, node.tc.minerScript()}});
  auto rival = node.tc.Spend({coin}, {{coin.output.Value - 2000, node.tc.minerScript()}});
  TestClient peer(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 1; }));
  peer.Send(kCmdTx, TxMsg{*payment}.Encode());
  ASSERT_TRUE(Eventually([&] { return node.pool.Has(payment->TxID()); }));

  const Block block = node.tc.BuildBlock({rival});
  peer.Send(kCmdBlock, block.Serialize());
  ASSERT_TRUE(Eventually([&] { return node.tc.chain().BestHash() == block.Header.Hash(); }));
  EXPECT_EQ(node.pool.Count(), 0u);
}

TEST(PeerServerTest, TransactionsOfOneRoundAreAnnouncedTogether) {
  auto options = Fast();
  options.txInvInterval = 300ms;
  Node node(options);
  Block first = node.tc.AddBlock();
  Block second = node.tc.AddBlock();
  node.tc.AddBlocks(100);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient sender(node.server.ListenAddr(), node.tc.params());
  TestClient other(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));
  std::vector<InvVect> want;
  for (const Block* b : {&first, &second}) {
    dvnt::testing::Coin coin = TestChain::CoinbaseCoin(*b);
    auto tx = node.tc.Spend({coin}, {{coin.output.Value - 1000, node.tc.minerScript()}});
    sender.Send(kCmdTx, TxMsg{*tx}.Encode());
    want.push_back({kInvTypeTx, tx->TxID()});
  }
  auto inv = other.ReceiveCommand(kCmdInv);
  ASSERT_TRUE(inv);
  auto items = DecodeInvMsg(inv->Payload).value().Items;
  std::sort(items.begin(), items.end(),
            [](const InvVect& a, const InvVect& b) { return a.Hash < b.Hash; });
  std::sort(want.begin(), want.end(),
            [](const InvVect& a, const InvVect& b) { return a.Hash < b.Hash; });
  EXPECT_EQ(items, want);
  sender.Send(kCmdPing, Bytes(8, 3));
  while (true) {
    auto m = sender.Receive();
    ASSERT_TRUE(m && *m);
    ASSERT_NE((**m).Command, kCmdInv);
    if ((**m).Command == kCmdPong) break;
  }
}

// A peer relays a valid taproot spend that asks for far more signature checks than its witness
// pays for: admission stops at the budget and logs the refusal; an honest peer's transaction
// right after it is admitted and relayed.
TEST(PeerServerTest, OverBudgetScriptSpendIsRefusedWhileHonestPeersAreServed) {
  LogCapture log;
  Node node;
  Block first = node.tc.AddBlock();
  Block second = node.tc.AddBlock();
  node.tc.AddBlocks(100);
  // A leaf of 40 failing checks (DUP DUP SHA256 CHECKSIG DROP) over a 64-byte item.
  Bytes leaf;
  for (int i = 0; i < 40; ++i) leaf.insert(leaf.end(), {0x76, 0x76, 0xA8, 0xAC, 0x75});
  const auto tree = dvnt::testing::CommitLeaf(dvnt::testing::MakeXOnlyKey(0x61).pub, leaf, {});
  dvnt::testing::Coin coin = TestChain::CoinbaseCoin(first);
  auto funding = node.tc.Spend(
      {coin}, {{coin.output.Value - 1000, dvnt::testing::P2TRScript(tree.outputKey)}});
  node.tc.AddBlock({funding});
  primitives::Transaction hostileTx;
  hostileTx.Version = 2;
  hostileTx.Inputs.push_back({{funding->TxID(), 0}, {}, 0xFFFFFFFF, {}});
  hostileTx.Inputs[0].Witness = {Bytes(64, 0x01), leaf, tree.controlBlock};
  hostileTx.Outputs.push_back({coin.output.Value - 2000, node.tc.minerScript()});
  const Bytes admin = node.tc.params().AdminScript();
  if (!admin.empty()) hostileTx.Outputs.push_back({node.tc.params().AdminFeeAtoms, admin});
  dvnt::testing::Coin honestCoin = TestChain::CoinbaseCoin(second);
  auto honestTx =
      node.tc.Spend({honestCoin}, {{honestCoin.output.Value - 1000, node.tc.minerScript()}});

  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient hostile(node.server.ListenAddr(), node.tc.params());
  TestClient honest(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));

  hostile.Send(kCmdTx, TxMsg{hostileTx}.Encode());
  honest.Send(kCmdTx, TxMsg{*honestTx}.Encode());
  auto inv = hostile.ReceiveCommand(kCmdInv);
  ASSERT_TRUE(inv);
  EXPECT_EQ(DecodeInvMsg(inv->Payload).value().Items,
            (std::vector<InvVect>{{kInvTypeTx, honestTx->TxID()}}));
  const size_t witness = hostileTx.Inputs[0].Witness.SerializedSize();
  const std::string refused = "[p2p] tx " + ToHex(hostileTx.TxID()) +
                              " rejected at admission: input 0 script failure: signature checks "
                              "exceed budget " +
                              std::to_string(witness / 50 + 1) + " (" + std::to_string(witness) +
                              "-byte witness)";
  ASSERT_TRUE(Eventually([&] { return log.Count(refused) == 1; }));
  EXPECT_FALSE(node.pool.Has(hostileTx.TxID()));
  EXPECT_TRUE(node.pool.Has(honestTx->TxID()));
}

TEST(PeerServerTest, GarbageEndsOnlyThatConnection) {
  LogCapture log;
  Node node;
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient good(node.server.ListenAddr(), node.tc.params());
  TestClient hostile(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));
  // Bytes that make no packet, then it hangs up: the packet fails its length, its tag, or ends.
  hostile.SendRaw(Bytes(64, 0xEE));
  hostile.Socket().close();
  ASSERT_TRUE(Eventually([&] {
    return log.CountContaining("[peer " + hostile.Addr() + "] read error: v2transport: ") == 1;
  }));
  good.Send(kCmdPing, Bytes(8, 3));
  auto pong = good.ReceiveCommand(kCmdPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Payload, Bytes(8, 3));
}

TEST(PeerServerTest, InitialSyncWaitEndsByItsDeadlineWithoutPeers) {
  LogCapture log;
  Node node;
  ASSERT_EQ(Message(node.Start()), "ok");
  auto st = node.server.WaitForInitialSync(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(log.CountContaining("waiting for peers"), 0u);
  node.server.Stop();
  EXPECT_EQ(Message(node.server.WaitForInitialSync(std::chrono::steady_clock::now() + 1h)),
            "peer server stopped");
}

// Two seeds naming one node keep one connection, and the server still stops at once.
TEST(PeerServerTest, SeedsNamingOneNodeKeepOneConnection) {
  Node a, b;
  ASSERT_EQ(Message(a.Start()), "ok");
  ASSERT_EQ(Message(b.Start()), "ok");
  const std::string port = util::SplitHostPort(a.server.ListenAddr()).value().port;
  b.server.ConnectSeeds({"127.0.0.1:" + port, "localhost:" + port});
  ASSERT_TRUE(Eventually([&] { return b.server.PeerCount() == 1; }));
  std::this_thread::sleep_for(200ms);  // both seeds have dialled by now (recheck every 20 ms)
  EXPECT_EQ(b.server.PeerCount(), 1u);
  EXPECT_EQ(a.server.PeerCount(), 1u);
  const auto start = std::chrono::steady_clock::now();
  b.server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace dvnt::network
