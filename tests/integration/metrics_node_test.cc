// /metrics of real nodes on 127.0.0.1: one mines, a second syncs from it, and then a transaction
// waits in the second one's pool. Every scrape must parse strictly, and the series must move as
// the chain, the peers, the traffic, the pool and the RPC requests do.
#include "integration/metrics_node.h"

#include <gtest/gtest.h>

#include <chrono>

#include "chain/params.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "integration/spend.h"
#include "primitives/block.h"
#include "primitives/script.h"
#include "rpc/http_client.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 120s;

std::string Traffic(const std::string& what, const std::string& command, const std::string& dir) {
  return "dvnt_p2p_" + what + "_total{command=\"" + command + "\",direction=\"" + dir + "\"}";
}

TEST(MetricsNodeTest, SeriesMoveWithMiningSyncAndThePool) {
  const crypto::KeyPair key = crypto::GenerateKeyPair().value();
  MetricsNode miner({"--mine", "--mine-threads", "1", "--sync-wait-timeout", "0", "--miner-key",
                     util::ToHex(key.PrivKey)});
  ASSERT_TRUE(miner.process->WaitForStderr(" accepted at height 3\n", kPatience))
      << miner.process->Stderr();
  ASSERT_TRUE(miner.process->WaitForStderr("[metrics] serving", kPatience))
      << miner.process->Stderr();

  // While it mines: heights, blocks connected and found, connect times, hash rate.
  const Exposition early = miner.Scrape();
  EXPECT_GE(early.Get("dvnt_chain_height"), 3);
  EXPECT_GE(early.Get("dvnt_blocks_connected_total"), 3);
  EXPECT_EQ(early.Get("dvnt_blocks_refused_total"), 0);
  EXPECT_GE(early.Get("dvnt_block_connect_duration_seconds_count"), 3);
  EXPECT_GT(early.Get("dvnt_process_cpu_seconds_total"), 0);
  ASSERT_TRUE(miner.process->WaitForStderr(" accepted at height 105\n", kPatience));
  const Exposition later = miner.ScrapeUntil(
      [](const Exposition& s) { return s.Get("dvnt_miner_hashes_per_second") > 0; });
  EXPECT_GT(later.Get("dvnt_chain_height"), early.Get("dvnt_chain_height"));
  EXPECT_GT(later.Get("dvnt_blocks_connected_total"), early.Get("dvnt_blocks_connected_total"));
  EXPECT_GE(later.Get("dvnt_miner_blocks_found_total"), 105);
  // Each block the miner found was connected. A scrape reads the two counters at different
  // moments while blocks keep coming, so the found ones are compared with a later scrape's
  // connected ones: a block is counted as connected before it is counted as found.
  EXPECT_LE(later.Get("dvnt_miner_blocks_found_total"),
            miner.Scrape().Get("dvnt_blocks_connected_total"));
  EXPECT_GT(later.Get("dvnt_miner_hashes_per_second"), 0);
  EXPECT_GT(later.Get("dvnt_store_size_bytes"), 0);

  // A second node syncs from the miner while it goes on mining.
  MetricsNode follower({"--seeds", miner.Addr()});
  ASSERT_TRUE(follower.process->WaitForStderr("[metrics] serving", kPatience))
      << follower.process->Stderr();
  const Exposition target = miner.Scrape();
  const Exposition synced = follower.ScrapeUntil([&](const Exposition& s) {
    return s.Get("dvnt_chain_height") >= target.Get("dvnt_chain_height");
  });
  ASSERT_GE(synced.Get("dvnt_chain_height"), target.Get("dvnt_chain_height"));
  EXPECT_EQ(synced.Get("dvnt_peers{direction=\"outbound\"}"), 1);
  EXPECT_EQ(synced.Get("dvnt_peers{direction=\"inbound\"}"), 0);
  EXPECT_GE(synced.Get("dvnt_peer_best_height"), 105);
  EXPECT_GE(synced.Get("dvnt_blocks_connected_total"), target.Get("dvnt_chain_height"));
  EXPECT_EQ(synced.Get("dvnt_miner_blocks_found_total"), 0);
  EXPECT_GE(synced.Get(Traffic("messages", "block", "received")), 100);
  EXPECT_GT(synced.Get(Traffic("bytes", "block", "received")),
            synced.Get(Traffic("messages", "block", "received")) * 80);
  EXPECT_EQ(synced.Get(Traffic("messages", "version", "sent")), 1);
  EXPECT_EQ(synced.Get(Traffic("messages", "version", "received")), 1);
  const Exposition served = miner.Scrape();
  EXPECT_EQ(served.Get("dvnt_peers{direction=\"inbound\"}"), 1);
  EXPECT_GE(served.Get(Traffic("messages", "block", "sent")), 100);

  // The miner stops; a spend of its first coinbase waits in the follower's pool.
  miner.Stop();
  HttpClient rpc(static_cast<uint16_t>(follower.rpc));
  const std::string hash1 = rpc.Call("getblockhash", {1})["result"].get<std::string>();
  const std::string hex1 = rpc.Call("getblock", {hash1, 0})["result"].get<std::string>();
  const primitives::Block block1 =
      primitives::DeserializeBlock(util::FromHex(hex1).value()).value();
  const auto& coinbase = *block1.Txs[0];
  const primitives::Transaction spend = SignedSpend(
      key, {coinbase.TxID(), 0}, coinbase.Outputs[0].Value, 4321, chain::TestnetParams().Net);
  const auto sent = rpc.Call("sendrawtransaction", {util::ToHex(spend.Serialize())});
  ASSERT_TRUE(sent["error"].is_null()) << sent.dump();
  rpc.Call("getmempoolinfo");
  rpc.Call("nosuchmethod");

  // The follower hears of the miner's end when its read fails, which a loaded machine may delay
  // past the calls above: the scrape waits for it.
  const Exposition pooled = follower.ScrapeUntil(
      [](const Exposition& s) { return s.Get("dvnt_peers{direction=\"outbound\"}") == 0; });
  EXPECT_EQ(pooled.Get("dvnt_mempool_transactions"), 1);
  EXPECT_EQ(pooled.Get("dvnt_mempool_bytes"), static_cast<double>(spend.Serialize().size()));
  EXPECT_EQ(pooled.Get("dvnt_mempool_fees_atoms"), 4321);
  EXPECT_GT(pooled.Get("dvnt_mempool_memory_bytes"), pooled.Get("dvnt_mempool_bytes"));
  EXPECT_EQ(pooled.Get("dvnt_orphan_transactions"), 0);
  EXPECT_EQ(pooled.Get("dvnt_peers{direction=\"outbound\"}"), 0);
  EXPECT_EQ(pooled.Get("dvnt_rpc_requests_total{method=\"sendrawtransaction\"}"), 1);
  EXPECT_EQ(pooled.Get("dvnt_rpc_errors_total{method=\"sendrawtransaction\"}"), 0);
  EXPECT_EQ(pooled.Get("dvnt_rpc_requests_total{method=\"getblock\"}"), 1);
  EXPECT_EQ(pooled.Get("dvnt_rpc_requests_total{method=\"other\"}"), 1);
  EXPECT_EQ(pooled.Get("dvnt_rpc_errors_total{method=\"other\"}"), 1);
  EXPECT_EQ(pooled.Get("dvnt_rpc_request_duration_seconds_count{method=\"getmempoolinfo\"}"), 1);
  // No series is labelled with the unknown method's name.
  for (const auto& [series, value] : pooled.samples) {
    EXPECT_EQ(series.find("nosuchmethod"), std::string::npos) << series;
  }
  follower.Stop();
}

}  // namespace
}  // namespace dvnt::testing
