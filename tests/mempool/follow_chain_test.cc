// The pool wired to a real chain: blocks take out what they confirm and what they make
// impossible, and a reorganisation gives back what the blocks it took off held, as far as it is
// still valid.
#include "mempool/follow_chain.h"

#include <gtest/gtest.h>

#include "chain/test_chain.h"

namespace dvnt::mempool {
namespace {

using dvnt::testing::Coin;
using dvnt::testing::TestChain;
using primitives::Block;

TEST(FollowChainTest, ReorganisationGivesBackWhatIsStillValid) {
  TestChain tc;
  TxPool pool;
  FollowChain(tc.chain(), pool);
  const Coin first = TestChain::CoinbaseCoin(tc.AddBlock());
  const Coin second = TestChain::CoinbaseCoin(tc.AddBlock());
  tc.AddBlocks(100);
  const primitives::BlockHeader fork = tc.chain().BestHeader();

  // On the main chain, a block with a payment and a spend of the second coin.
  auto payment = tc.Spend({first}, {{first.output.Value - 1000, tc.minerScript()}});
  auto spend = tc.Spend({second}, {{second.output.Value - 1000, tc.minerScript()}});
  tc.AddBlock({payment, spend});
  EXPECT_EQ(pool.Count(), 0u);

  // A heavier branch that spends the second coin otherwise and leaves the payment out.
  auto rival = tc.Spend({second}, {{second.output.Value - 5000, tc.minerScript()}});
  const Block b1 = tc.BuildBlock({rival}, &fork, [](Block& b) { b.Header.Timestamp += 1; });
  const Block b2 = tc.BuildBlock({}, &b1.Header);
  (void)tc.chain().ProcessBlock(b1);  // stored beside the tip
  ASSERT_TRUE(tc.chain().ProcessBlock(b2));
  ASSERT_EQ(tc.chain().BestHash(), b2.Header.Hash());

  // The payment is back; the spend of the second coin cannot confirm now; no coinbase enters.
  EXPECT_TRUE(pool.Has(payment->TxID()));
  EXPECT_FALSE(pool.Has(spend->TxID()));
  EXPECT_EQ(pool.Count(), 1u);
  EXPECT_EQ(pool.FeeOf(payment->TxID())->Fee, 1000);
}

}  // namespace
}  // namespace dvnt::mempool
