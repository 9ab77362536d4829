// The peer server against hostile clients over loopback: connection floods, clients that never
// read, request and announcement floods, repeated transactions, misbehaviour and idle squatters.
// Each test shows the bound holding while an honest client is still served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "network/transport/payloads.h"
#include "network/transport/stream_io.h"
#include "stream_pair.h"
#include "test_client.h"
#include "test_node.h"
#include "util/hex.h"

namespace dvnt::network {
namespace {

using namespace std::chrono_literals;
using dvnt::testing::Eventually;
using dvnt::testing::LogCapture;
using dvnt::testing::TestChain;
using testing::Fast;
using testing::Message;
using testing::Node;
using testing::Spawn;
using testing::StreamPair;
using testing::TestClient;
using testing::WriteRaw;
using util::ToHex;

InvMsg BlockInv(const std::vector<Hash>& hashes) {
  InvMsg inv;
  for (const Hash& h : hashes) inv.Items.push_back({kInvTypeBlock, h});
  return inv;
}

// The honest side of every test: a new block on the node reaches this client, announced and then
// sent on request, each within 2 seconds.
void ExpectServedPromptly(Node& node, TestClient& honest) {
  primitives::Block block = node.tc.AddBlock();
  const Hash hash = block.Header.Hash();
  node.server.BroadcastBlock(block);
  const auto start = std::chrono::steady_clock::now();
  auto inv = honest.ReceiveCommand(kCmdInv, 2s);
  ASSERT_TRUE(inv) << "no announcement within 2 s";
  EXPECT_EQ(DecodeInvMsg(inv->Payload).value().Items.back().Hash, hash);
  honest.Send(kCmdGetData, BlockInv({hash}).Encode());
  auto got = honest.ReceiveCommand(kCmdBlock, 2s);
  ASSERT_TRUE(got) << "no block within 2 s";
  EXPECT_EQ(got->Payload, block.Serialize());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HostilePeerTest, SilentHandshakesGiveWayToNewcomers) {
  LogCapture log;
  PeerServerOptions options = Fast();
  options.maxHandshakes = 3;
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");
  // Twelve connections at once, none past its handshake yet: three may handshake at a time, and
  // each newcomer displaces the one that has waited longest, so silent squatters cannot keep
  // honest peers out.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<TestClient>(node.server.ListenAddr(), node.tc.params(),
                                                   /*handshake=*/false));
  }
  ASSERT_TRUE(Eventually([&] { return log.CountContaining("handshakes in progress") == 9; }));
  EXPECT_EQ(node.server.PeerCount(), 0u);
  std::vector<bool> done;
  for (auto& c : clients) done.push_back(c->Handshake());
  EXPECT_EQ(done, (std::vector<bool>{false, false, false, false, false, false, false, false, false,
                                     true, true, true}));
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 3; }));
}

TEST(HostilePeerTest, ConnectionsCountFromAcceptSoTheTableNeverPassesTheLimit) {
  PeerServerOptions options = Fast();
  options.maxPeers = 4;
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");
  // Sixteen complete handshakes in parallel threads: the table stays within four (newcomers
  // evict idle peers rather than join beside them).
  std::vector<std::unique_ptr<TestClient>> clients(16);
  std::vector<std::thread> threads;
  std::atomic<bool> sampling{true};
  size_t most = 0;
  std::thread sampler([&] {
    while (sampling) most = std::max(most, node.server.PeerCount());
  });
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      clients[i] = std::make_unique<TestClient>(node.server.ListenAddr(), node.tc.params(), false);
      (void)clients[i]->Handshake();
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(100ms);  // let any late addition show in the samples
  sampling = false;
  sampler.join();
  EXPECT_LE(most, 4u);
  EXPECT_GE(node.server.PeerCount(), 1u);
  EXPECT_LE(node.server.PeerCount(), 4u);
}

TEST(HostilePeerTest, AnnouncedLengthReservesOnlyWhatHasArrived) {
  // A packet body announced at 4 MiB of which one byte arrives.
  StreamPair pair;
  Bytes buffer;
  std::optional<Status> result;
  Spawn(pair.io, ReadGrowing(pair.b, buffer, size_t{4} << 20), result);
  WriteRaw(pair.a, Bytes(1, 0x55));
  pair.io.run_for(50ms);
  EXPECT_FALSE(result);
  EXPECT_LE(buffer.capacity(), size_t{64} << 10);
  // 100 KiB later it holds no more than twice what came.
  WriteRaw(pair.a, Bytes(100 << 10, 0x66));
  pair.io.restart();
  pair.io.run_for(100ms);
  EXPECT_FALSE(result);
  EXPECT_LE(buffer.capacity(), 2 * ((100u << 10) + 1));
  pair.a.close();
  pair.io.restart();
  pair.io.run_for(100ms);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(HostilePeerTest, ClientThatNeverReadsIsHeldWithinItsSendBound) {
  LogCapture log;
  PeerServerOptions options = Fast();
  options.sendLowWater = 16 << 10;
  options.sendQueueBytes = 256 << 10;
  options.sendQueue = 100000;  // the byte bound, not the count, is under test
  Node node(options);
  node.tc.AddBlocks(60);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient hog(node.server.ListenAddr(), node.tc.params());
  TestClient honest(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));

  // The hog asks for every block again and again and reads nothing: the answers fill the
  // kernel's buffers, then its queue, which stops growing at the low-water mark plus one answer.
  std::vector<Hash> all;
  for (uint64_t h = 1; h <= 60; ++h) all.push_back(node.tc.chain().GetBlockHashAtHeight(h).value());
  for (int round = 0; round < 400; ++round) hog.Send(kCmdGetData, BlockInv(all).Encode());
  auto hog_queue = [&] {
    for (const auto& info : node.server.GetPeerInfo()) {
      if (info.addr == hog.Addr()) return info.sendQueueBytes;
    }
    return size_t{0};
  };
  ASSERT_TRUE(Eventually([&] { return hog_queue() >= options.sendLowWater; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(hog_queue(), options.sendLowWater + (4 << 10));
  EXPECT_EQ(node.server.PeerCount(), 2u);  // held back, not dropped: it may yet read
  ExpectServedPromptly(node, honest);

  // What the node sends unasked (announcements) cannot pass the byte bound either: the hog is
  // disconnected once they would. Enough of them to pass whatever the kernel's buffers still
  // take; the honest client reads nothing more either, so it may go the same way.
  auto hog_listed = [&] {
    for (const auto& info : node.server.GetPeerInfo()) {
      if (info.addr == hog.Addr()) return true;
    }
    return false;
  };
  // Blocks in turn: a peer is told of one block once, and forgets only the oldest of many.
  std::vector<primitives::Block> announced;
  for (const Hash& hash : all) announced.push_back(node.tc.chain().GetBlock(hash).value());
  for (int i = 0; i < 300000 && hog_listed(); ++i) {
    node.server.BroadcastBlock(announced[i % announced.size()]);
  }
  ASSERT_TRUE(Eventually([&] { return !hog_listed(); }));
  EXPECT_EQ(log.CountContaining("[peer " + hog.Addr() + "] send queue would pass"), 1u);
}

TEST(HostilePeerTest, RequestAndAnnouncementFloodsSlowOnlyTheirSender) {
  LogCapture log;
  PeerServerOptions options = Fast();
  options.uselessBurst = 200;
  options.uselessPerSecond = 100;
  Node node(options);
  node.tc.AddBlocks(5);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient flood(node.server.ListenAddr(), node.tc.params());
  TestClient honest(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));

  // 50,000 requested items, most unknown, a stream of announcements, and commands no one knows.
  InvMsg unknown;
  for (uint32_t i = 0; i < 50000; ++i) {
    Hash h{};
    std::memcpy(h.data(), &i, sizeof i);
    unknown.Items.push_back({i % 2 ? kInvTypeTx : kInvTypeBlock, h});
  }
  flood.Send(kCmdGetData, unknown.Encode());
  for (int i = 0; i < 50; ++i) {
    flood.Send(kCmdInv, InvMsg{std::vector(unknown.Items.begin() + i * 100,
                                           unknown.Items.begin() + i * 100 + 100)}
                            .Encode());
    flood.Send("hello\n[p2p]", Bytes{});
  }
  ExpectServedPromptly(node, honest);

  ASSERT_TRUE(Eventually([&] { return log.CountContaining("more work than it is worth") >= 1; }));
  EXPECT_EQ(log.Count("[p2p] getdata from " + flood.Addr() + ": 48000 item(s) past the cap of " +
                      "2000 ignored"),
            1u);
  // Repeated lines of one kind are limited, and the peer's text cannot start a line of its own.
  EXPECT_LE(log.CountContaining("unknown message command"), 5u);
  EXPECT_EQ(log.CountContaining("\"hello\\n[p2p]\""), log.CountContaining("unknown message"));
  // The flooder itself is still answered, in turn.
  flood.Send(kCmdPing, Bytes(8, 4));
  EXPECT_TRUE(flood.ReceiveCommand(kCmdPong));
}

TEST(HostilePeerTest, PooledAndRefusedTransactionsAreNotCheckedAgain) {
  LogCapture log;
  Node node;
  primitives::Block first = node.tc.AddBlock();
  node.tc.AddBlocks(100);
  primitives::Block young = node.tc.AddBlock();
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient sender(node.server.ListenAddr(), node.tc.params());

  dvnt::testing::Coin coin = TestChain::CoinbaseCoin(first);
  auto good = node.tc.Spend({coin}, {{coin.output.Value - 1000, node.tc.minerScript()}});
  dvnt::testing::Coin immature = TestChain::CoinbaseCoin(young);
  auto bad = node.tc.Spend({immature}, {{immature.output.Value - 1000, node.tc.minerScript()}});
  // A ping after each transaction: its pong comes once the transaction has been handled.
  auto send_and_settle = [&](const primitives::TxRef& tx) {
    sender.Send(kCmdTx, TxMsg{*tx}.Encode());
    sender.Send(kCmdPing, Bytes(8, 1));
    ASSERT_TRUE(sender.ReceiveCommand(kCmdPong));
  };
  for (int i = 0; i < 3; ++i) {
    send_and_settle(good);
    send_and_settle(bad);
  }
  EXPECT_TRUE(node.pool.Has(good->TxID()));
  EXPECT_EQ(node.server.Stats().txChecks, 2u);
  EXPECT_EQ(log.CountContaining("[p2p] tx " + ToHex(bad->TxID()) + " rejected at admission"), 1u);

  // A new tip may make a refused transaction valid: it is checked again then.
  node.tc.AddBlock();
  send_and_settle(bad);
  EXPECT_EQ(node.server.Stats().txChecks, 3u);
}

TEST(HostilePeerTest, MisbehavingAddressIsRefusedUntilItsBanEnds) {
  LogCapture log;
  PeerServerOptions options = Fast();
  options.banTime = 500ms;
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient honest(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 1; }));
  {
    TestClient hostile(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.2");
    hostile.Send(kCmdInv, Bytes{0xFD});  // a count that cannot be read
    auto next = hostile.Receive(5s);
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);  // disconnected
    EXPECT_EQ(log.Count("[p2p] banning " + hostile.Addr() + " for 500ms: malformed inv"), 1u);
  }
  const auto banned_at = std::chrono::steady_clock::now();
  TestClient again(node.server.ListenAddr(), node.tc.params(), false, "127.0.0.2");
  EXPECT_FALSE(again.Handshake());
  EXPECT_EQ(log.Count("[p2p] refusing banned address " + again.Addr()), 1u);
  ExpectServedPromptly(node, honest);  // other addresses are not affected

  std::this_thread::sleep_for(500ms - (std::chrono::steady_clock::now() - banned_at) + 50ms);
  TestClient later(node.server.ListenAddr(), node.tc.params(), true, "127.0.0.2");
  later.Send(kCmdPing, Bytes(8, 9));
  EXPECT_TRUE(later.ReceiveCommand(kCmdPong));
  EXPECT_EQ(node.server.Stats().bans, 1u);
}

// Whether the client's connection is closed within a few seconds, whatever it is sent first.
bool Dropped(TestClient& client) {
  for (int i = 0; i < 50; ++i) {
    auto next = client.Receive(5s);
    if (!next) return false;
    if (!*next) return true;
  }
  return false;
}

// A peer relays a side branch whose second block spends an output nobody created. The block that
// makes the branch outweigh our chain runs the reorganisation that finds it out, and its sender is
// banned. Another peer's block on that branch is refused at once, without a reorganisation, and
// costs that peer the same. An honest peer is served throughout.
TEST(HostilePeerTest, InvalidSideBranchBansItsSenders) {
  LogCapture log;
  Node node;
  ASSERT_EQ(Message(node.Start()), "ok");
  TestChain& tc = node.tc;
  const primitives::BlockHeader genesis = tc.chain().BestHeader();
  tc.AddBlocks(2);
  const Hash tip = tc.chain().BestHash();
  TestClient honest(node.server.ListenAddr(), tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 1; }));

  auto on = [&](const primitives::BlockHeader& parent, std::vector<primitives::TxRef> txs = {}) {
    const int64_t timestamp = parent.Timestamp + 1000;
    return tc.BuildBlock(std::move(txs), &parent, [&](primitives::Block& b) {
      b.Header.Timestamp = timestamp;
      b.Header.Bits = tc.chain().calcExpectedBits(b.Header.Height, &parent, timestamp).value();
    });
  };
  const dvnt::testing::Coin nobodys{{Hash{0xEE}, 0}, {5'000, tc.minerScript()}};
  const primitives::Block s1 = on(genesis);
  const primitives::Block s2 = on(s1.Header, {tc.Spend({nobodys}, {{4'000, tc.minerScript()}})});
  const primitives::Block s3 = on(s2.Header);
  const primitives::Block s4 = on(s3.Header);
  const auto hex = [](const primitives::Block& b) { return ToHex(b.Header.Hash()); };

  {
    TestClient relay(node.server.ListenAddr(), tc.params(), true, "127.0.0.2");
    for (const auto* b : {&s1, &s2, &s3}) relay.Send(kCmdBlock, b->Serialize());
    EXPECT_TRUE(Dropped(relay));
    EXPECT_EQ(log.CountContaining("[p2p] banning " + relay.Addr() + " for "), 1u);
    EXPECT_EQ(log.CountContaining("[p2p] rejected block " + hex(s3) + " from " + relay.Addr() +
                                  ": reorg: apply side block " + hex(s2) + ": block validation: "),
              1u);
  }
  {
    TestClient other(node.server.ListenAddr(), tc.params(), true, "127.0.0.3");
    other.Send(kCmdBlock, s4.Serialize());
    EXPECT_TRUE(Dropped(other));
    EXPECT_EQ(log.CountContaining("[p2p] banning " + other.Addr() + " for "), 1u);
    EXPECT_EQ(log.Count("[p2p] rejected block " + hex(s4) + " from " + other.Addr() +
                        ": deeper fork: block " + hex(s4) + " builds on invalid block " + hex(s3)),
              1u);
  }
  EXPECT_EQ(tc.chain().BestHash(), tip);
  EXPECT_EQ(node.server.Stats().bans, 2u);
  ExpectServedPromptly(node, honest);
}

TEST(HostilePeerTest, IdleInboundPeerMakesRoomForANewOne) {
  LogCapture log;
  PeerServerOptions options = Fast();
  options.maxPeers = 3;
  Node node(options);
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient oldest(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 1; }));
  TestClient idle(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 2; }));
  TestClient useful(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 3; }));
  // The youngest has given us a valid block, which protects it; the oldest is protected by its
  // time connected. The idle one in between goes.
  primitives::Block block = node.tc.BuildBlock();
  useful.Send(kCmdBlock, block.Serialize());
  ASSERT_TRUE(Eventually(
      [&] { return log.CountContaining("[p2p] accepted block " + ToHex(block.Header.Hash())); }));

  TestClient newcomer(node.server.ListenAddr(), node.tc.params());
  newcomer.Send(kCmdPing, Bytes(8, 5));
  ASSERT_TRUE(newcomer.ReceiveCommand(kCmdPong));
  EXPECT_EQ(node.server.PeerCount(), 3u);
  EXPECT_EQ(node.server.Stats().evictions, 1u);
  EXPECT_EQ(log.Count("[p2p] max peers reached (3), evicting inbound peer " + idle.Addr() +
                      " for " + newcomer.Addr()),
            1u);
  // What it was sent before (the block's announcement) is followed by the end of the connection.
  std::optional<Result<NetMessage>> next;
  do {
    next = idle.Receive(5s);
    ASSERT_TRUE(next);
  } while (*next);
}

TEST(HostilePeerTest, AbandonedHandshakesLeaveHonestPeersServed) {
  LogCapture log;
  Node node;
  ASSERT_EQ(Message(node.Start()), "ok");
  for (int i = 0; i < 40; ++i) {
    TestClient quitter(node.server.ListenAddr(), node.tc.params(), false);
  }
  ASSERT_TRUE(Eventually([&] { return log.CountContaining("v2 handshake with inbound") >= 1; }));
  TestClient honest(node.server.ListenAddr(), node.tc.params());
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 1; }));
  ExpectServedPromptly(node, honest);
}

// Three clients ask for headers and never read the answers: each stays within its own send
// bound, but together they pass the bound on all peers' buffers, and the ones holding most are
// disconnected until the total fits. An honest client is served throughout.
TEST(HostilePeerTest, NonReadersTogetherStayWithinTheTotalBufferBound) {
  LogCapture log;
  PeerServerOptions options = Fast();
  options.sendLowWater = 64 << 10;
  options.peerBuffersTotal = 128 << 10;
  options.bufferCheck = 300ms;
  Node node(options);
  node.tc.AddBlocks(200);  // a getheaders answer of some 16 KB
  ASSERT_EQ(Message(node.Start()), "ok");
  TestClient honest(node.server.ListenAddr(), node.tc.params());
  std::vector<std::unique_ptr<TestClient>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<TestClient>(node.server.ListenAddr(), node.tc.params(), true,
                                                   "127.0.0." + std::to_string(i + 2)));
    // A small window, so that the answers pile up in the node rather than in the sockets.
    readers.back()->Socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  }
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() == 4; }));
  GetHeadersMsg ask;
  ask.BlockLocator.push_back(node.tc.params().GenesisHash);
  const Bytes request = ask.Encode();
  for (int round = 0; round < 400; ++round) {
    for (auto& r : readers) r->Send(kCmdGetHeaders, request);
  }
  ASSERT_TRUE(Eventually([&] { return node.server.PeerCount() <= 2; }));
  EXPECT_GE(log.CountContaining("bytes of buffers, more than 131072: disconnecting 127.0.0."), 2u);
  EXPECT_EQ(log.CountContaining("disconnecting " + honest.Addr()), 0u);
  ExpectServedPromptly(node, honest);
}

}  // namespace
}  // namespace dvnt::network
