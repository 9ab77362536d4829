// Mining and network methods over HTTP: templates (and blocks built from them), submitted blocks,
// the mining state, the hash-rate windows, and the network side with and without a peer server.
#include "rpc/mining_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "chain/chain_work.h"
#include "chain/validation.h"
#include "common/log_capture.h"
#include "crypto/hash.h"
#include "mining/cpu_miner.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "primitives/script.h"
#include "rpc/chain_methods.h"
#include "rpc/rpc_fixture.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using rpc::Json;
using util::ToHex;

chain::ChainParams AdminParams() {
  chain::ChainParams p = chain::TestnetParams();
  p.AdminAddress = chain::MainnetParams().AdminAddress;
  p.AdminFeeAtoms = chain::MainnetParams().AdminFeeAtoms;
  return p;
}

// What an external miner does with a template: a coinbase paying coinbasevalue (less the
// administration fee, paid to the admin script where the network has one, which the template does
// not mention) and carrying the default witness commitment, then the listed transactions, the
// merkle root and a nonce.
primitives::Block BlockFromTemplate(const Json& tmpl, const chain::ChainParams& params,
                                    ByteView payTo, uint64_t extraNonce = 7,
                                    std::optional<int64_t> timestamp = std::nullopt) {
  const uint64_t height = tmpl["height"].get<uint64_t>();
  const int64_t value = tmpl["coinbasevalue"].get<int64_t>();
  const Bytes admin = params.AdminScript();
  primitives::Transaction coinbase = primitives::NewCoinbaseTx(
      height, value - (admin.empty() ? 0 : params.AdminFeeAtoms), payTo, extraNonce);
  if (!admin.empty())
    coinbase.Outputs.insert(coinbase.Outputs.begin(), {params.AdminFeeAtoms, admin});
  coinbase.Outputs.push_back({0, Hex(tmpl["default_witness_commitment"].get<std::string>())});
  primitives::Block block;
  block.Txs.push_back(std::make_shared<const primitives::Transaction>(std::move(coinbase)));
  for (const auto& entry : tmpl["transactions"]) {
    auto tx = primitives::DeserializeTx(Hex(entry["data"].get<std::string>())).value();
    block.Txs.push_back(std::make_shared<const primitives::Transaction>(std::move(tx.Tx)));
  }
  block.Header.Version = tmpl["version"].get<uint32_t>();
  block.Header.PreviousHash = ToArray<32>(Hex(tmpl["previousblockhash"].get<std::string>()).data());
  block.Header.MerkleRoot = primitives::CalcMerkleRoot(block.Txs);
  block.Header.Timestamp =
      timestamp.value_or(std::max(tmpl["curtime"].get<int64_t>(), tmpl["mintime"].get<int64_t>()));
  block.Header.Bits =
      static_cast<uint32_t>(std::stoul(tmpl["bits"].get<std::string>(), nullptr, 16));
  block.Header.Height = height;
  TestChain::Mine(block.Header);
  return block;
}

TEST(MiningMethodsTest, TemplateOnAnEmptyPool) {
  RpcHarness h;
  Json tmpl = h.Result("getblocktemplate", {Json::object({{"rules", {"segwit"}}})});
  const auto tip = h.chain().BestHeader();
  const Hash empty_commitment = crypto::DoubleSHA3256(Bytes(64, 0));
  EXPECT_EQ(tmpl["transactions"], Json::array());
  EXPECT_EQ(tmpl["coinbasevalue"], chain::BlockSubsidy(1, h.tc().params()));
  EXPECT_EQ(tmpl["default_witness_commitment"], "6a24aa21a9ed" + ToHex(empty_commitment));
  EXPECT_EQ(tmpl["version"], 1);
  EXPECT_EQ(tmpl["previousblockhash"], ToHex(tip.Hash()));
  EXPECT_EQ(tmpl["height"], 1);
  EXPECT_EQ(tmpl["bits"], "207fffff");
  EXPECT_EQ(tmpl["target"], "7fffff" + std::string(58, '0'));
  EXPECT_EQ(tmpl["mintime"], tip.Timestamp + 1);
  EXPECT_EQ(tmpl["mutable"], Json({"time", "transactions", "prevblock"}));
  EXPECT_EQ(tmpl["noncerange"], "00000000ffffffffffffffff");
  EXPECT_EQ(tmpl["sizelimit"], 1000000);
  EXPECT_EQ(tmpl["weightlimit"], 4000000);
  EXPECT_GE(tmpl["curtime"].get<int64_t>(), tip.Timestamp);
}

// With a fee-paying transaction pooled, the template lists it with its fee but offers the subsidy
// alone as coinbasevalue, the most a block may claim; a block built from it is accepted, also on a
// network with an administration fee.
TEST(MiningMethodsTest, TemplateWithAFeePayingTransactionMakesAValidBlock) {
  for (const chain::ChainParams& params : {chain::TestnetParams(), AdminParams()}) {
    SCOPED_TRACE(params.AdminScript().empty() ? "no admin fee" : "admin fee");
    HarnessSetup setup;
    setup.params = params;
    std::vector<Hash> announced;
    setup.peers.peerCount = [] { return int64_t{1}; };
    setup.peers.broadcastBlock = [&](const primitives::Block& b) {
      announced.push_back(b.Header.Hash());
    };
    RpcHarness h(std::move(setup));
    TestChain& tc = h.tc();
    Coin coin = TestChain::CoinbaseCoin(tc.AddBlock());
    tc.AddBlocks(100);
    auto tx = tc.Spend({coin}, {{coin.output.Value - 1500, tc.minerScript()}});
    const int64_t fee = coin.output.Value - [&] {
      int64_t out = 0;
      for (const auto& o : tx->Outputs) out += o.Value;
      return out;
    }();
    ASSERT_EQ(h.Result("sendrawtransaction", {ToHex(tx->Serialize())}), ToHex(tx->TxID()));

    Json tmpl = h.Result("getblocktemplate");
    const int64_t subsidy = chain::BlockSubsidy(102, params);
    EXPECT_EQ(tmpl["coinbasevalue"], subsidy);
    ASSERT_EQ(tmpl["transactions"].size(), 1u);
    EXPECT_EQ(tmpl["transactions"][0], Json({{"data", ToHex(tx->Serialize())},
                                             {"txid", ToHex(tx->TxID())},
                                             {"fee", fee},
                                             {"sigops", 0},
                                             {"depends", Json::array()}}));
    // Any coinbase-shaped first transaction gives the same commitment.
    std::vector<primitives::TxRef> list = {
        std::make_shared<const primitives::Transaction>(
            primitives::NewCoinbaseTx(102, 1, tc.minerScript(), 99)),
        tx};
    EXPECT_EQ(tmpl["default_witness_commitment"], ToHex(primitives::BuildWitnessCommitmentScript(
                                                      primitives::ComputeWitnessCommitment(list))));

    primitives::Block block = BlockFromTemplate(tmpl, params, tc.minerScript());
    EXPECT_TRUE(h.Result("submitblock", {ToHex(block.Serialize())}).is_null());
    EXPECT_EQ(h.chain().BestHash(), block.Header.Hash());
    EXPECT_EQ(h.pool().Count(), 0u);
    EXPECT_EQ(announced, std::vector<Hash>{block.Header.Hash()});

    // The same block again is refused by block acceptance, and not announced again.
    EXPECT_EQ(
        h.Error("submitblock", {ToHex(block.Serialize())}),
        (rpc::RpcError{-25, "rejected: block " + ToHex(block.Header.Hash()) + " already exists"}));
    EXPECT_EQ(announced.size(), 1u);
  }
}

// What a block built on an outdated template may be told: another block took its tip first.
bool LostARace(const std::string& refusal) {
  return refusal.find("sibling fork ignored: ") != std::string::npos ||
         refusal.find("deeper fork stored: ") != std::string::npos;
}

// Blocks full of pooled transactions connect while a client takes templates in a tight loop and
// the built-in miner runs on the same pool. No template lists a transaction that its tip has
// confirmed, and every block built on one, the miner's included, is accepted unless another block
// took its tip first.
TEST(MiningMethodsTest, TemplatesTakenWhileBlocksConnectHoldNoConfirmedTransaction) {
  LogCapture log;
  RpcHarness h;
  TestChain& tc = h.tc();
  // Coins for the blocks: a mature coinbase split into many outputs.
  Coin coin = TestChain::CoinbaseCoin(tc.AddBlock());
  tc.AddBlocks(100);
  constexpr int kRounds = 40;
  constexpr int kPerBlock = 12;
  const int64_t piece = coin.output.Value / (kRounds * kPerBlock + 1);
  auto split = tc.Spend(
      {coin}, std::vector<primitives::TxOutput>(kRounds * kPerBlock, {piece, tc.minerScript()}));
  tc.AddBlock({split});
  // Blocks stamped four minutes after their parent keep the easiest target and stay behind the
  // wall clock, whoever builds them; the miner's clock does the same.
  auto later = [&](const primitives::BlockHeader& parent) {
    return parent.Timestamp + 2 * tc.params().BlockTime + 1;
  };
  mining::CpuMiner::Options options;
  options.tipPoll = std::chrono::milliseconds(5);
  options.retryDelay = std::chrono::milliseconds(5);
  options.clock.now = [&] { return later(h.chain().BestHeader()); };
  mining::CpuMiner miner(h.chain(), h.pool(), tc.miner().PrivKey, nullptr, 1, options);

  std::atomic<bool> done{false};
  std::atomic<int> templates{0};
  std::atomic<int> submitted{0};
  std::atomic<int> refused{0};
  std::vector<std::string> faults;  // the client's, read once it has ended
  std::atomic<bool> ended{false};
  std::thread client([&] {
    struct End {
      std::atomic<bool>& ended;
      ~End() { ended = true; }
    } end{ended};
    HttpClient rpc(h.port());
    for (uint64_t extra = 100; !done.load(); ++extra) {
      Json tmpl = rpc.Call("getblocktemplate", Json::array())["result"];
      if (!tmpl.is_object()) {
        faults.push_back("no template");
        return;
      }
      ++templates;
      // Heights only grow here (no branch ever overtakes), so a transaction confirmed at or below
      // the template's tip is confirmed on it.
      const uint64_t tip_height = tmpl["height"].get<uint64_t>() - 1;
      for (const auto& entry : tmpl["transactions"]) {
        const Hash txid = ToArray<32>(Hex(entry["txid"].get<std::string>()).data());
        auto found = h.chain().GetTransactionWithBlockHash(txid);
        if (!found) continue;
        auto header = h.chain().GetBlockHeader(found->BlockHash);
        if (header && header->Height <= tip_height) {
          faults.push_back("template at height " + std::to_string(tip_height + 1) + " offers " +
                           ToHex(txid) + ", confirmed at height " + std::to_string(header->Height));
        }
      }
      const auto parent = h.chain().GetBlockHeader(
          ToArray<32>(Hex(tmpl["previousblockhash"].get<std::string>()).data()));
      if (!parent) {
        faults.push_back("template on an unknown block");
        return;
      }
      // Paid to a script of its own, so that its blocks never repeat the miner's.
      primitives::Block block = BlockFromTemplate(
          tmpl, h.tc().params(), primitives::P2PKHScript(Hash20{0xC1}), extra, later(*parent));
      Json reply = rpc.Call("submitblock", {ToHex(block.Serialize())});
      ++submitted;
      if (!reply["error"].is_null()) {
        const std::string refusal = reply["error"]["message"].get<std::string>();
        ++refused;
        if (!LostARace(refusal)) faults.push_back("template block refused: " + refusal);
      }
    }
  });

  miner.Start();
  // The rounds: each pools a dozen transactions and connects a block of them on the tip; a block
  // that another took the tip from, or whose transactions another block confirmed first, is
  // simply dropped.
  int connected = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<primitives::TxRef> txs;
    for (int i = 0; i < kPerBlock; ++i) {
      const uint32_t k = static_cast<uint32_t>(round * kPerBlock + i);
      auto tx = tc.Spend({Coin{{split->TxID(), k}, split->Outputs[k]}},
                         {{piece - 500, tc.minerScript()}});
      ASSERT_TRUE(h.pool().Add(tx, 500));
      txs.push_back(tx);
    }
    const primitives::BlockHeader tip = h.chain().BestHeader();
    primitives::Block block =
        tc.BuildBlock(txs, &tip, [&](primitives::Block& b) { b.Header.Timestamp = later(tip); });
    if (h.chain().ProcessBlock(block)) ++connected;
    // The client takes a template on what this round left before the next round starts.
    const int taken = templates.load();
    if (!Eventually([&] { return templates.load() >= taken + 2 || ended.load(); }) ||
        ended.load()) {
      ADD_FAILURE() << "the client stopped taking templates";
      break;
    }
  }
  done = true;
  client.join();
  miner.Stop();
  miner.Wait();

  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  EXPECT_GT(submitted.load(), 0);
  // While blocks connected, every template the client built on may have lost its race (on a fast
  // machine the miner and the rounds win them all); on the node at rest, one is accepted.
  {
    HttpClient rpc(h.port());
    Json tmpl = rpc.Call("getblocktemplate", Json::array())["result"];
    ASSERT_TRUE(tmpl.is_object());
    const auto parent = h.chain().GetBlockHeader(
        ToArray<32>(Hex(tmpl["previousblockhash"].get<std::string>()).data()));
    ASSERT_TRUE(parent.has_value());
    primitives::Block block = BlockFromTemplate(
        tmpl, h.tc().params(), primitives::P2PKHScript(Hash20{0xC1}), 99, later(*parent));
    EXPECT_TRUE(rpc.Call("submitblock", {ToHex(block.Serialize())})["error"].is_null());
    EXPECT_EQ(h.chain().BestHash(), block.Header.Hash());
  }
  EXPECT_GT(connected + miner.BlocksFound(), 0);
  for (const std::string& line : log.Lines()) {
    if (line.find("ProcessBlock failed: ") != std::string::npos) {
      EXPECT_TRUE(LostARace(line)) << line;
    }
  }
  // What is still pooled is unconfirmed.
  for (const auto& tx : h.pool().GetAll()) {
    EXPECT_FALSE(h.chain().GetTransactionWithBlockHash(tx->TxID()).has_value())
        << ToHex(tx->TxID());
  }
}

TEST(MiningMethodsTest, SubmitBlockRefusals) {
  RpcHarness h;
  const struct {
    Json params;
    rpc::RpcError want;
  } cases[] = {
      {Json::array(), {-32602, "hex string required"}},
      {{1}, {-32602, "parameter must be a hex string"}},
      {{"0g"}, {-32602, "invalid hex: invalid hex character 'g' at offset 1"}},
      {{"00"}, {-32602, "failed to decode block: data too short for deserialization"}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Error("submitblock", c.params), c.want);
  // A block that does not extend anything known.
  primitives::Block orphan = h.tc().BuildBlock();
  orphan.Header.PreviousHash[0] ^= 1;
  TestChain::Mine(orphan.Header);
  rpc::RpcError err = h.Error("submitblock", {ToHex(orphan.Serialize())});
  EXPECT_EQ(err.code, -25);
  EXPECT_THAT(err.message, ::testing::StartsWith("rejected: "));
  EXPECT_EQ(h.chain().BestHeight(), 0u);
}

TEST(MiningMethodsTest, NetworkHashpsWindows) {
  RpcHarness h;
  EXPECT_EQ(h.Result("getnetworkhashps"), 0.0);  // height 0
  h.tc().AddBlocks(10);
  auto expected = [&](uint64_t from, uint64_t to) {
    mpz_class work = 0;
    for (uint64_t height = from + 1; height <= to; ++height) {
      auto header = h.chain().GetBlockHeader(h.chain().GetBlockHashAtHeight(height).value());
      work += chain::compactWork(header->Bits);
    }
    auto ts = [&](uint64_t height) {
      return h.chain().GetBlockHeader(h.chain().GetBlockHashAtHeight(height).value())->Timestamp;
    };
    return rpc::ToFloat64(work) / static_cast<double>(ts(to) - ts(from));
  };
  const double all = expected(0, 10);
  ASSERT_GT(all, 0);
  const struct {
    Json param;
    double want;
  } cases[] = {
      {120, all},
      {0, all},
      {"x", all},
      {true, all},
      {10, all},
      {11, all},
      {3, expected(7, 10)},
      {"3", expected(7, 10)},
      {1, expected(9, 10)},
      {-1, all},  // 2^64 - 1 is below 1 as a signed number: 120
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(h.Result("getnetworkhashps", {c.param}).get<double>(), c.want)
        << c.param.dump();
  }
  EXPECT_DOUBLE_EQ(h.Result("getnetworkhashps").get<double>(), all);
  EXPECT_DOUBLE_EQ(rpc::computeNetworkHashps(h.chain(), 1ull << 63), all);
}

TEST(MiningMethodsTest, MiningInfoWithAndWithoutTheMiner) {
  RpcHarness h;
  h.tc().AddBlocks(2);
  Json info = h.Result("getmininginfo");
  EXPECT_EQ(info, Json({{"blocks", 2},
                        {"currentblocksize", 0},
                        {"currentblocktx", 0},
                        {"difficulty", 1.0},
                        {"errors", ""},
                        {"hashespersec", 0},
                        {"networkhashps", rpc::computeNetworkHashps(h.chain(), 120)},
                        {"pooledtx", 0},
                        {"chain", "testnet"},
                        {"generate", false}}));

  crypto::PrivateKey key{};
  key[31] = 7;
  mining::CpuMiner miner(h.chain(), h.pool(), key, nullptr, 1);
  h.server().SetMiner(&miner);
  EXPECT_EQ(h.Result("getmininginfo")["generate"], false);  // attached, not running
  miner.Start();
  EXPECT_EQ(h.Result("getmininginfo")["generate"], true);
  miner.Stop();
  miner.Wait();
  h.server().SetMiner(nullptr);
}

TEST(MiningMethodsTest, NetworkSideWithAndWithoutPeers) {
  const Json base = {
      {"version", 70001},          {"subversion", "/Dorvanted:0.1.0/"}, {"protocolversion", 70001},
      {"connections", 0},          {"networks", Json::array()},         {"relayfee", 0.00001},
      {"incrementalfee", 0.00001}, {"localaddresses", Json::array()},   {"warnings", ""}};
  RpcHarness alone;
  EXPECT_EQ(alone.Result("getnetworkinfo"), base);
  EXPECT_EQ(alone.Result("getpeerinfo"), Json::array());

  HarnessSetup setup;
  setup.peers.peerCount = [] { return int64_t{2}; };
  setup.peers.peerInfo = [] {
    return std::vector<rpc::PeerInfo>{{"127.0.0.1:5000", true, "/Dorvanted:0.1.0/", 42},
                                      {"127.0.0.1:6000", false, "/x<y>/", -1}};
  };
  RpcHarness peers(std::move(setup));
  Json info = base;
  info["connections"] = 2;
  EXPECT_EQ(peers.Result("getnetworkinfo"), info);
  EXPECT_EQ(peers.Result("getpeerinfo"),
            Json::parse(R"([{"addr":"127.0.0.1:5000","inbound":true,"startheight":42,
                "useragent":"/Dorvanted:0.1.0/","version":70001},
               {"addr":"127.0.0.1:6000","inbound":false,"startheight":-1,
                "useragent":"/x<y>/","version":70001}])"));
  // Markup in a peer's user agent goes out escaped.
  EXPECT_THAT(peers.client().Post(R"({"id":1,"method":"getpeerinfo"})").body,
              ::testing::HasSubstr(R"("useragent":"/x\u003cy\u003e/")"));
}

}  // namespace
}  // namespace dvnt::testing
