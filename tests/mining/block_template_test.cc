// Block templates: the coinbase's outputs and value, which pool transactions are taken, the
// timestamp and its wait, and that a template, once its nonce is found, connects.
#include "mining/block_template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "chain/test_chain.h"
#include "chain/validation.h"
#include "primitives/merkle.h"

namespace dvnt::mining {
namespace {

using chain::ChainParams;
using primitives::Block;
using primitives::TxOutput;
using testing::TestChain;

std::string Message(const Status& st) { return st ? "ok" : st.error().message(); }

Result<BlockTemplate> Build(TestChain& tc, const mempool::TxPool& pool, uint64_t extra = 0,
                            const TemplateClock& clock = {}) {
  return NewBlockTemplate(&tc.chain(), pool, tc.minerScript(), extra, {}, clock);
}

// Finds the nonce and submits the block.
Status Connect(TestChain& tc, BlockTemplate tmpl) {
  TestChain::Mine(tmpl.Header);
  return tc.chain().ProcessBlock(Block{tmpl.Header, tmpl.Txs});
}

ChainParams AdminParams() {
  ChainParams p = chain::TestnetParams();
  p.AdminAddress = chain::MainnetParams().AdminAddress;
  p.AdminFeeAtoms = chain::MainnetParams().AdminFeeAtoms;
  return p;
}

TEST(BlockTemplateTest, EmptyPoolPaysSubsidyAdminFeeAndCommitment) {
  for (const ChainParams& params : {chain::TestnetParams(), AdminParams()}) {
    SCOPED_TRACE(params.Name + (params.AdminScript().empty() ? "" : " with admin fee"));
    TestChain tc(params);
    mempool::TxPool pool;
    auto tmpl = Build(tc, pool);
    ASSERT_TRUE(tmpl) << tmpl.error().message();
    const int64_t subsidy = chain::BlockSubsidy(1, params);
    EXPECT_EQ(tmpl->CoinbaseValue, subsidy);
    EXPECT_EQ(tmpl->Height, 1u);
    EXPECT_EQ(tmpl->Header.PreviousHash, tc.chain().BestHash());
    EXPECT_EQ(tmpl->Header.Bits, tc.chain().CalcNextBits().value());
    ASSERT_EQ(tmpl->Txs.size(), 1u);
    const Bytes commitment =
        primitives::BuildWitnessCommitmentScript(primitives::ComputeWitnessCommitment(tmpl->Txs));
    std::vector<TxOutput> want;
    if (!params.AdminScript().empty()) {
      want = {{10, params.AdminScript()}, {subsidy - 10, tc.minerScript()}, {0, commitment}};
    } else {
      want = {{subsidy, tc.minerScript()}, {0, commitment}};
    }
    EXPECT_EQ(tmpl->Txs[0]->Outputs, want);
    EXPECT_EQ(tmpl->Header.MerkleRoot, primitives::CalcMerkleRoot(tmpl->Txs));
    EXPECT_EQ(Message(Connect(tc, *tmpl)), "ok");
  }
}

// A coinbase output of height h is spendable from h + 100; a pooled child of a pooled parent waits
// for the parent to be confirmed; the fees are never claimed.
TEST(BlockTemplateTest, MaturityUnconfirmedParentsAndFees) {
  TestChain tc;
  mempool::TxPool pool;
  Block first = tc.AddBlock();
  tc.AddBlocks(98);  // tip 99: the next template is at 1 + 99
  testing::Coin coin = TestChain::CoinbaseCoin(first);
  auto parent = tc.Spend({coin}, {{coin.output.Value - 1000, tc.minerScript()}});
  ASSERT_TRUE(pool.Add(parent, 1000));
  testing::Coin change{{parent->TxID(), 0}, parent->Outputs[0]};
  auto child = tc.Spend({change}, {{change.output.Value - 500'000, tc.minerScript()}});
  ASSERT_TRUE(pool.Add(child, 500'000));

  auto at_99 = Build(tc, pool);
  ASSERT_TRUE(at_99);
  EXPECT_EQ(at_99->Height, 100u);
  EXPECT_EQ(at_99->Txs.size(), 1u);
  ASSERT_EQ(Message(Connect(tc, *at_99)), "ok");

  auto at_100 = Build(tc, pool);
  ASSERT_TRUE(at_100);
  ASSERT_EQ(at_100->Txs.size(), 2u);
  EXPECT_EQ(at_100->Txs[1], parent);
  EXPECT_EQ(at_100->CoinbaseValue, chain::BlockSubsidy(101, tc.params()));
  ASSERT_EQ(Message(Connect(tc, *at_100)), "ok");
  pool.RemoveBlock(Block{at_100->Header, at_100->Txs});

  auto next = Build(tc, pool);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Txs.size(), 2u);
  EXPECT_EQ(next->Txs[1], child);
  EXPECT_EQ(Message(Connect(tc, *next)), "ok");
}

// A candidate that does not fit the weight left is skipped, and a lighter one after it is taken.
TEST(BlockTemplateTest, WeightBudgetSkipsAndGoesOn) {
  ChainParams params = chain::TestnetParams();
  constexpr int64_t kBudget = 1500;
  params.MaxBlockWeight = 4000 + kBudget;
  TestChain tc(params);
  mempool::TxPool pool;
  Block b1 = tc.AddBlock();
  Block b2 = tc.AddBlock();
  tc.AddBlocks(100);
  testing::Coin c1 = TestChain::CoinbaseCoin(b1), c2 = TestChain::CoinbaseCoin(b2);
  std::vector<TxOutput> many(12, TxOutput{1000, tc.minerScript()});
  auto heavy = tc.Spend({c1}, many);
  auto light = tc.Spend({c2}, {{c2.output.Value - 1000, tc.minerScript()}});
  ASSERT_GT(static_cast<int64_t>(heavy->Weight()), kBudget);
  ASSERT_LE(static_cast<int64_t>(light->Weight()), kBudget);
  ASSERT_TRUE(pool.Add(heavy, c1.output.Value - 12'000));  // by far the higher fee rate
  ASSERT_TRUE(pool.Add(light, 1000));

  auto tmpl = Build(tc, pool);
  ASSERT_TRUE(tmpl);
  ASSERT_EQ(tmpl->Txs.size(), 2u);
  EXPECT_EQ(tmpl->Txs[1], light);
  EXPECT_EQ(tmpl->CoinbaseValue, chain::BlockSubsidy(tmpl->Height, params));
  EXPECT_EQ(Message(Connect(tc, *tmpl)), "ok");
}

TEST(BlockTemplateTest, ExtraNoncesGiveDistinctCoinbasesAndRoots) {
  TestChain tc;
  mempool::TxPool pool;
  auto a = Build(tc, pool, 0), b = Build(tc, pool, 1);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Txs[0]->Inputs[0].ScriptSig, b->Txs[0]->Inputs[0].ScriptSig);
  EXPECT_NE(a->Header.MerkleRoot, b->Header.MerkleRoot);
}

TEST(BlockTemplateTest, RefusesMissingChainOrScript) {
  TestChain tc;
  mempool::TxPool pool;
  EXPECT_EQ(NewBlockTemplate(nullptr, pool, tc.minerScript(), 0).error().message(),
            "blockchain is nil");
  EXPECT_EQ(NewBlockTemplate(&tc.chain(), pool, {}, 0).error().message(),
            "coinbase script is empty");
}

// The timestamp follows the clock unless the tip is not older; a tip more than two hours ahead of
// the clock makes the call wait until the clock catches up, or until it is stopped.
TEST(BlockTemplateTest, TimestampAndTheWaitForTheClock) {
  TestChain tc;
  mempool::TxPool pool;
  const int64_t tip_time = tc.chain().BestHeader().Timestamp;

  auto same = Build(tc, pool, 0, {[&] { return tip_time; }});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Header.Timestamp, tip_time + 1);
  auto later = Build(tc, pool, 0, {[&] { return tip_time + 50; }});
  EXPECT_EQ(later->Header.Timestamp, tip_time + 50);

  // Three hours behind, then a minute more per look: returns once within two hours.
  std::atomic<int64_t> clock{tip_time - 3 * 3600};
  TemplateClock catching_up{[&] { return clock.fetch_add(60); }, std::chrono::milliseconds(1)};
  auto waited = Build(tc, pool, 0, catching_up);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->Header.Timestamp, tip_time + 1);
  EXPECT_GE(clock.load(), tip_time + 1 - 7200);

  // A clock that never catches up: the wait ends when the caller stops it.
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return NewBlockTemplate(&tc.chain(), pool, tc.minerScript(), 0, stop.get_token(),
                            {[&] { return tip_time - 3 * 3600; }, std::chrono::hours(1)});
  });
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "block template: stopped while waiting for the clock to reach the tip's time");
}

TEST(BlockTemplateTest, FeesAndMaturityOfCandidates) {
  TestChain tc;
  Block b1 = tc.AddBlock();
  tc.AddBlocks(2);
  testing::Coin coin = TestChain::CoinbaseCoin(b1);
  auto spend = tc.Spend({coin}, {{coin.output.Value - 700, tc.minerScript()}});
  const chain::UTXOLookup& utxos = tc.chain().utxoSet();
  EXPECT_EQ(calcTxFee(*spend, utxos).value(), 700);
  auto overspend = tc.Spend({coin}, {{coin.output.Value + 5, tc.minerScript()}});
  EXPECT_EQ(calcTxFee(*overspend, utxos).value(), -5);
  testing::Coin missing{{Hash{1}, 3}, coin.output};
  auto orphan = tc.Spend({missing}, {{1, tc.minerScript()}});
  EXPECT_EQ(calcTxFee(*orphan, utxos).error().message(),
            "UTXO not found: " + util::ToHex(Hash{1}) + ":3");

  EXPECT_TRUE(spendsImmatureCoinbase(*spend, utxos, 100));
  EXPECT_FALSE(spendsImmatureCoinbase(*spend, utxos, 101));
  EXPECT_FALSE(spendsImmatureCoinbase(*orphan, utxos, 5));
}

}  // namespace
}  // namespace dvnt::mining
