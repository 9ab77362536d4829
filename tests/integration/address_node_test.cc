// The address, filter and snapshot methods of a real node fed a few hundred blocks over RPC: their
// answers agree with the blocks it connected, and its snapshot loads into a second, fresh node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <tuple>

#include "chain/params.h"
#include "chain/test_chain.h"
#include "crypto/base58.h"
#include "integration/node_process.h"
#include "primitives/script.h"
#include "rpc/http_client.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using primitives::Block;
using rpc::Json;
using util::ToHex;

constexpr int kBlocks = 300;
constexpr Hash20 kPayee = {0xC0, 0xFF, 0xEE};

// A testnet node with RPC on a free port of 127.0.0.1 and a data directory of its own.
struct RpcNode {
  RpcNode() : rpcPort(static_cast<uint16_t>(FreePort())), data(MakeTempDir()) {
    process = std::make_unique<NodeProcess>(
        std::vector<std::string>{"--network", "testnet", "--data-dir", data, "--rpc-addr",
                                 "127.0.0.1:" + std::to_string(rpcPort), "--p2p-addr",
                                 "127.0.0.1:" + std::to_string(FreePort())});
  }
  ~RpcNode() {
    process.reset();
    std::filesystem::remove_all(data);
  }
  bool Ready() {
    if (!process->WaitUntilSignalsHandled(60s)) return false;
    client = std::make_unique<HttpClient>(rpcPort);
    return true;
  }
  // The result of a call that must succeed.
  Json Result(const std::string& method, Json params = Json::array()) {
    Json reply = client->Call(method, std::move(params));
    EXPECT_TRUE(reply["error"].is_null()) << method << ": " << reply.dump();
    return reply["result"];
  }
  void Stop() {
    process->Signal(SIGINT);
    EXPECT_EQ(process->Wait(60s), 0) << process->Stderr();
  }

  uint16_t rpcPort;
  std::string data;
  std::unique_ptr<NodeProcess> process;
  std::unique_ptr<HttpClient> client;
};

TEST(AddressNodeTest, LookupsAgreeWithTheConnectedBlocksAndTheSnapshotMoves) {
  RpcNode node;
  ASSERT_TRUE(node.Ready()) << node.process->Stderr();

  // The same blocks go into a chain of the test's own and, over submitblock, into the node. From
  // height 102 on, every block also spends the coinbase of 101 blocks before: part to kPayee,
  // the rest back to the miner.
  TestChain mirror(chain::TestnetParams());
  const Bytes payee = primitives::P2PKHScript(kPayee);
  std::vector<Block> blocks;
  for (int h = 1; h <= kBlocks; ++h) {
    std::vector<primitives::TxRef> txs;
    if (h >= 102) {
      const Coin coin = TestChain::CoinbaseCoin(blocks[h - 102]);
      txs.push_back(mirror.Spend(
          {coin}, {{1000 + h, payee}, {coin.output.Value - 1000 - h - 500, mirror.minerScript()}}));
    }
    blocks.push_back(mirror.AddBlock(txs));
    Json reply = node.client->Call("submitblock", {ToHex(blocks.back().Serialize())});
    ASSERT_TRUE(reply["error"].is_null()) << h << ": " << reply.dump();
  }
  ASSERT_EQ(node.Result("getblockchaininfo")["blocks"], kBlocks);

  // Every transaction with an output to an address is in its history, newest first.
  const Hash20 miner_hash = primitives::ExtractP2PKHHash(mirror.minerScript()).value();
  for (const Hash20& who : {miner_hash, kPayee}) {
    const std::string address = crypto::Base58CheckEncode(111, who);
    SCOPED_TRACE(address);
    using Entry = std::tuple<uint64_t, std::string, std::string, int64_t>;
    std::multiset<Entry> want;
    int64_t received = 0;
    for (const Block& b : blocks) {
      for (const auto& tx : b.Txs) {
        bool pays = false;
        for (const auto& out : tx->Outputs) {
          if (primitives::ExtractP2PKHHash(out.ScriptPubKey) == who) pays = true;
        }
        if (pays) {
          want.insert(
              {b.Header.Height, ToHex(tx->TxID()), ToHex(b.Header.Hash()), b.Header.Timestamp});
        }
        if (who == kPayee && !tx->IsCoinbase()) received += tx->Outputs[0].Value;
      }
    }
    Json history = node.Result("getaddresstransactions", {address, 1000});
    ASSERT_EQ(history.size(), want.size());
    std::multiset<Entry> got;
    for (size_t i = 0; i < history.size(); ++i) {
      const Json& e = history[i];
      if (i > 0) {
        EXPECT_GE(history[i - 1]["height"], e["height"]);
      }
      EXPECT_EQ(e["confirmations"], kBlocks - e["height"].get<int>() + 1);
      got.insert({e["height"].get<uint64_t>(), e["txid"].get<std::string>(),
                  e["blockhash"].get<std::string>(), e["timestamp"].get<int64_t>()});
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(node.Result("getaddresstransactions", {address})[0]["height"], kBlocks);

    const int64_t balance = mirror.chain().utxoSet().Balance(who);
    EXPECT_EQ(node.Result("getaddressbalance", {address})["balance_atoms"], balance);
    if (who == kPayee) {
      EXPECT_EQ(balance, received);  // nothing ever spends from kPayee
    }
    int64_t listed = 0;
    for (const Json& u : node.Result("getaddressutxos", {address})) {
      listed += u["value_atoms"].get<int64_t>();
    }
    EXPECT_EQ(listed, balance);
  }

  // Filters and their header chain are the ones the blocks produce.
  for (int h : {1, 150, kBlocks}) {
    const Hash hash = blocks[h - 1].Header.Hash();
    Json filter = node.Result("getblockfilter", {ToHex(hash)});
    EXPECT_EQ(filter["filter"], ToHex(mirror.chain().GetBlockFilter(hash).value()));
    EXPECT_EQ(filter["header"], ToHex(mirror.chain().GetFilterHeader(hash).value()));
  }
  Json cfheaders = node.Result("getcfheaders", {1, ToHex(blocks.back().Header.Hash())});
  ASSERT_EQ(cfheaders["headers"].size(), static_cast<size_t>(kBlocks));
  EXPECT_EQ(cfheaders["headers"][kBlocks - 1],
            ToHex(mirror.chain().GetFilterHeader(blocks.back().Header.Hash()).value()));

  // The node's snapshot is the one the same blocks give the test's own chain.
  Json dump = node.Result("dumpsnapshot");
  const chain::Snapshot own = mirror.chain().BuildSnapshot().value();
  EXPECT_EQ(dump["height"], kBlocks);
  EXPECT_EQ(dump["blockhash"], ToHex(blocks.back().Header.Hash()));
  EXPECT_EQ(dump["hash"], ToHex(own.Hash()));
  EXPECT_EQ(dump["utxo_count"], own.UTXOs.size());

  RpcNode fresh;
  ASSERT_TRUE(fresh.Ready()) << fresh.process->Stderr();
  EXPECT_EQ(fresh.Result("loadsnapshot", {dump["snapshot_hex"]}),
            Json({{"loaded", dump["utxo_count"]}, {"height", kBlocks}, {"hash", dump["hash"]}}));
  const std::string payee_address = crypto::Base58CheckEncode(111, kPayee);
  EXPECT_EQ(fresh.Result("getaddressbalance", {payee_address}),
            node.Result("getaddressbalance", {payee_address}));
  EXPECT_EQ(fresh.Result("getblockchaininfo")["blocks"], 0);

  fresh.Stop();
  node.Stop();
}

}  // namespace
}  // namespace dvnt::testing
