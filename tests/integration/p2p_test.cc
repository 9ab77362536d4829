// Real nodes on 127.0.0.1 finding each other through --seeds: a fresh node syncs from a miner,
// nodes that mined apart agree on the heavier branch, a transaction travels from one pool to the
// other, and a hostile client does not stop a node from serving its peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "chain/params.h"
#include "chain/test_chain.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "integration/node_process.h"
#include "integration/spend.h"
#include "integration/serving_peer.h"
#include "network/transport/payloads.h"
#include "network/test_client.h"
#include "primitives/block.h"
#include "primitives/script.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using network::testing::TestClient;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kPatience = 120s;

// A node process with its own data directory and P2P port on 127.0.0.1.
struct LocalNode {
  explicit LocalNode(std::vector<std::string> extra = {}) : port(FreePort()), data(MakeTempDir()) {
    std::vector<std::string> args = {"--network", "testnet",    "--data-dir",
                                     data,        "--p2p-addr", Addr()};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<NodeProcess>(args);
  }
  ~LocalNode() {
    process.reset();
    std::filesystem::remove_all(data);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  // Stops the node with SIGINT and expects an ordered shutdown.
  void Stop() {
    process->Signal(SIGINT);
    EXPECT_EQ(process->Wait(60s), 0) << process->Stderr();
  }
  // The hash and height of the newest block the node's miner had accepted.
  std::pair<std::string, uint64_t> LastMined() const {
    static const std::regex kAccepted(R"(\[miner\] block (\w+) accepted at height (\d+))");
    std::pair<std::string, uint64_t> last{"", 0};
    for (const auto& line : LogMessages(process->Stderr())) {
      std::smatch m;
      if (std::regex_match(line, m, kAccepted) && std::stoull(m[2]) >= last.second) {
        last = {m[1], std::stoull(m[2])};
      }
    }
    return last;
  }

  int port;
  std::string data;
  std::unique_ptr<NodeProcess> process;
};

std::vector<std::string> Mining(const std::string& key_hex = "") {
  std::vector<std::string> flags = {"--mine", "--mine-threads", "1", "--sync-wait-timeout", "0"};
  if (!key_hex.empty()) flags.insert(flags.end(), {"--miner-key", key_hex});
  return flags;
}

TEST(P2PTest, FreshNodeSyncsToTheMinersTip) {
  LocalNode miner(Mining());
  ASSERT_TRUE(miner.process->WaitForStderr(" accepted at height 40\n", kPatience));
  LocalNode fresh({"--seeds", miner.Addr()});
  ASSERT_TRUE(
      fresh.process->WaitForStderr("[p2p] connected to outbound peer " + miner.Addr(), kPatience));
  // Whatever the miner has reached by now, the fresh node gets to it.
  auto [tip, height] = miner.LastMined();
  ASSERT_GE(height, 40u);
  EXPECT_TRUE(fresh.process->WaitForStderr("[p2p] accepted block " + tip, kPatience))
      << fresh.process->Stderr();
  miner.Stop();
  fresh.Stop();
}

TEST(P2PTest, NodesThatMinedApartEndOnTheHeavierBranch) {
  // One after the other, so that the light node stops early whatever the machine's speed.
  LocalNode light(Mining());
  ASSERT_TRUE(light.process->WaitForStderr(" accepted at height 3\n", kPatience));
  light.Stop();
  LocalNode heavy(Mining());
  ASSERT_TRUE(heavy.process->WaitForStderr(
      " accepted at height " + std::to_string(light.LastMined().second + 30) + "\n", kPatience));
  heavy.Stop();
  auto [tip, height] = heavy.LastMined();
  ASSERT_GT(height, light.LastMined().second);

  // Restarted on the same data without mining, the light node meets the heavy one and switches.
  NodeProcess again_heavy(
      {"--network", "testnet", "--data-dir", heavy.data, "--p2p-addr", heavy.Addr()});
  ASSERT_TRUE(again_heavy.WaitForStderr("[p2p] listening on", kPatience));
  NodeProcess again_light({"--network", "testnet", "--data-dir", light.data, "--p2p-addr",
                           light.Addr(), "--seeds", heavy.Addr()});
  EXPECT_TRUE(again_light.WaitForStderr(
      "[p2p] accepted block " + tip + " height=" + std::to_string(height), kPatience))
      << again_light.Stderr();
  for (auto* node : {&again_light, &again_heavy}) {
    node->Signal(SIGINT);
    EXPECT_EQ(node->Wait(60s), 0);
  }
}

TEST(P2PTest, TransactionTravelsFromOnePoolToTheOther) {
  const crypto::KeyPair key = crypto::GenerateKeyPair().value();
  LocalNode a(Mining(util::ToHex(key.PrivKey)));
  ASSERT_TRUE(a.process->WaitForStderr(" accepted at height 110\n", kPatience));
  a.Stop();  // a stands still from here, so both nodes share one tip

  NodeProcess a_again({"--network", "testnet", "--data-dir", a.data, "--p2p-addr", a.Addr()});
  ASSERT_TRUE(a_again.WaitForStderr("[p2p] listening on", kPatience));
  LocalNode b({"--seeds", a.Addr()});
  auto [tip, height] = a.LastMined();
  ASSERT_TRUE(b.process->WaitForStderr("[p2p] accepted block " + tip, kPatience));

  // A client of a reads block 1 and spends its coinbase, which is mature by now.
  const chain::ChainParams& params = chain::TestnetParams();
  TestClient client(a.Addr(), params);
  client.Send(network::kCmdGetBlocks, network::GetBlocksMsg{}.Encode());
  auto inv = client.ReceiveCommand(network::kCmdInv);
  ASSERT_TRUE(inv);
  network::InvMsg first;
  first.Items.push_back(network::DecodeInvMsg(inv->Payload).value().Items.at(0));
  client.Send(network::kCmdGetData, first.Encode());
  auto block_msg = client.ReceiveCommand(network::kCmdBlock);
  ASSERT_TRUE(block_msg);
  primitives::Block block1 = primitives::DeserializeBlock(block_msg->Payload).value();
  const auto& coinbase = *block1.Txs[0];
  primitives::Transaction spend =
      SignedSpend(key, {coinbase.TxID(), 0}, coinbase.Outputs[0].Value, 1234, params.Net);
  client.Send(network::kCmdTx, network::TxMsg{spend}.Encode());

  const std::string txid = util::ToHex(spend.TxID());
  EXPECT_TRUE(a_again.WaitForStderr(
      "[p2p] accepted tx " + txid + " from " + client.Addr() + " (fee=1234 atoms)", kPatience))
      << a_again.Stderr();
  EXPECT_TRUE(b.process->WaitForStderr(
      "[p2p] accepted tx " + txid + " from " + a.Addr() + " (fee=1234 atoms)", kPatience))
      << b.process->Stderr();
  b.Stop();
  a_again.Signal(SIGINT);
  EXPECT_EQ(a_again.Wait(60s), 0);
}

TEST(P2PTest, HostileClientDoesNotStopServiceToOtherPeers) {
  LocalNode miner(Mining());
  ASSERT_TRUE(miner.process->WaitForStderr(" accepted at height 5\n", kPatience));
  LocalNode follower({"--seeds", miner.Addr()});
  ASSERT_TRUE(follower.process->WaitForStderr("[p2p] accepted block ", kPatience));

  std::string hostile_addr;
  {
    // A completed handshake, then bytes that make no packet, then it hangs up.
    TestClient hostile(miner.Addr(), chain::TestnetParams());
    hostile_addr = hostile.Addr();
    hostile.SendRaw(Bytes(3 + 4096, 0x5A));
  }
  // Its read (or a write to it) fails, and the node drops it.
  ASSERT_TRUE(miner.process->WaitForStderr("[p2p] inbound peer " + hostile_addr + " disconnected",
                                           kPatience))
      << miner.process->Stderr();
  // Blocks mined after the attack still reach the follower.
  const auto [tip_then, height_then] = miner.LastMined();
  ASSERT_TRUE(miner.process->WaitForStderr(
      " accepted at height " + std::to_string(height_then + 3) + "\n", kPatience));
  const auto [tip_later, height_later] = miner.LastMined();
  EXPECT_TRUE(follower.process->WaitForStderr("[p2p] accepted block " + tip_later, kPatience))
      << follower.process->Stderr();
  miner.Stop();
  follower.Stop();
}

// A fresh node dials three peers: one serves the valid chain slowly, one serves its headers but
// never a block, and one serves a heavier branch whose 30th block past the fork is invalid. The
// node leaves the staller behind, drops the liar, ends on the valid chain and says how far it is
// while it syncs.
TEST(P2PTest, FreshNodeSyncsPastAStallingPeerAndAnInvalidBranch) {
  constexpr int kHonest = 220;
  constexpr int kFork = 100;       // the branch leaves the valid chain above this height
  constexpr int kBadAt = 130;      // the branch's invalid block
  constexpr int kBranchTop = 280;  // more work than the valid chain
  TestChain builder;
  std::vector<primitives::Block> honest;
  for (int i = 0; i < kHonest; ++i) honest.push_back(builder.AddBlock());
  std::vector<primitives::Block> branch(honest.begin(), honest.begin() + kFork);
  for (int h = kFork + 1; h <= kBranchTop; ++h) {
    auto overpay = [](primitives::Block& b) {
      primitives::Transaction coinbase = *b.Txs[0];
      coinbase.Outputs[0].Value += 1;  // more than the subsidy: the block is invalid
      b.Txs[0] = std::make_shared<const primitives::Transaction>(std::move(coinbase));
    };
    branch.push_back(builder.BuildBlock(
        {}, &branch.back().Header,
        h == kBadAt ? std::function<void(primitives::Block&)>(overpay) : nullptr));
  }
  const std::string bad_hash = util::ToHex(branch[kBadAt - 1].Header.Hash());
  const std::string honest_tip = util::ToHex(honest.back().Header.Hash());

  const chain::ChainParams& params = builder.params();
  // The valid chain comes slowly enough that the sync outlasts a progress interval: its blocks
  // above the fork come from this peer alone, 120 of them at 100 ms each.
  ServingPeer slow(params, honest, /*stall=*/false, 100ms);
  ServingPeer staller(params, honest, /*stall=*/true);
  ServingPeer liar(params, branch, /*stall=*/false);
  LocalNode fresh({"--seeds", staller.Addr() + "," + liar.Addr() + "," + slow.Addr()});

  EXPECT_TRUE(fresh.process->WaitForStderr(
      "[p2p] accepted block " + honest_tip + " height=" + std::to_string(kHonest), kPatience))
      << fresh.process->Stderr();
  const std::string log = fresh.process->Stderr();
  EXPECT_THAT(log, HasSubstr("[sync] peer " + staller.Addr() + " held up the block download"));
  EXPECT_THAT(log, HasSubstr("[p2p] banning " + liar.Addr()));
  EXPECT_THAT(log, HasSubstr("invalid block " + bad_hash));
  // Progress lines: our height, the best header's, the share done, the rate, what is left.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[sync\] height=\d+ best-header=\d+ \(\d+\.\d%\), \d+\.\d blocks/s, )"
                      R"(\d+ blocks left, about \S+ left)")))
      << log;
  // Nothing above the invalid block of the branch was ever connected.
  for (int h = kBadAt; h <= kBranchTop; ++h) {
    EXPECT_THAT(log,
                Not(HasSubstr("[p2p] accepted block " + util::ToHex(branch[h - 1].Header.Hash()))));
  }
  fresh.Stop();
}

}  // namespace
}  // namespace dvnt::testing
