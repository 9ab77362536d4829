// The pool's policy on top of the consensus rules: the weight limit and the per-input budget of
// signature checks, applied by ValidateTxForPool and never to blocks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/policy.h"
#include "chain/tapscript.h"
#include "chain/validation.h"
#include "crypto/taproot.h"
#include "taproot_helpers.h"
#include "test_chain.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;
using testing::Cat;

constexpr uint8_t OP_1 = 0x51, OP_DROP = 0x75, OP_DUP = 0x76, OP_SWAP = 0x7C, OP_SHA256 = 0xA8,
                  OP_CHECKSIG = 0xAC;

std::string Message(const Status& st) { return st ? std::string("ok") : st.error().message(); }

Bytes Repeat(std::initializer_list<uint8_t> ops, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), ops.begin(), ops.end());
  return out;
}

// A chain whose tip holds two spendable outputs of the first coinbase: one locked to a tapscript
// leaf that runs `checks` failing signature checks (DUP DUP SHA256 CHECKSIG DROP each, on a
// 64-byte item that is no signature of anything), and one anyone can spend (OP_1).
class PoolPolicyTest : public ::testing::Test {
 protected:
  static constexpr size_t kChecks = 40;

  void SetUp() override {
    const primitives::Block first = tc_.AddBlock();
    tc_.AddBlocks(99);
    const testing::Coin coin = testing::TestChain::CoinbaseCoin(first);
    // The pad is dropped at the end (SWAP DROP), so the witness can be grown without changing
    // what the script does.
    leaf_ = Cat({Repeat({OP_DUP, OP_DUP, OP_SHA256, OP_CHECKSIG, OP_DROP}, kChecks),
                 Bytes{OP_SWAP, OP_DROP}});
    tree_ = testing::CommitLeaf(testing::MakeXOnlyKey(0x51).pub, leaf_, {});
    share_ = coin.output.Value / 4;
    funding_ =
        tc_.Spend({coin}, {{share_, testing::P2TRScript(tree_.outputKey)}, {share_, Bytes{OP_1}}});
    tc_.AddBlock({funding_});
  }

  // Spends output index of the funding transaction into one output, with the given witness.
  Transaction SpendOf(uint32_t index, primitives::Witness witness) const {
    Transaction tx;
    tx.Version = 2;
    tx.Inputs.push_back(TxInput{OutPoint{funding_->TxID(), index}, {}, 0xFFFFFFFF, {}});
    tx.Inputs[0].Witness = std::move(witness);
    tx.Outputs.push_back(TxOutput{share_ - 10'000, Bytes{OP_1}});
    const Bytes admin = tc_.params().AdminScript();
    if (!admin.empty()) tx.Outputs.push_back(TxOutput{tc_.params().AdminFeeAtoms, admin});
    return tx;
  }
  // The script-path spend with a pad of padBytes at the bottom of the stack.
  Transaction ScriptSpend(size_t padBytes) const {
    return SpendOf(0, {Bytes(padBytes, 0x77), Bytes(64, 0x01), leaf_, tree_.controlBlock});
  }

  Status ForPool(const Transaction& tx) {
    return ValidateTxForPool(tx, tc_.chain().utxoSet(), tc_.chain().BestHeight() + 1, tc_.params());
  }
  Status Consensus(const Transaction& tx) {
    return ValidateTx(tx, tc_.chain().utxoSet(), tc_.chain().BestHeight() + 1, tc_.params());
  }

  testing::TestChain tc_;
  Bytes leaf_;
  testing::LeafCommitment tree_;
  int64_t share_ = 0;
  primitives::TxRef funding_;
};

// The spend is valid, but asks for many more checks than its witness pays for: the pool refuses
// it with the budget's message, while a block holding it connects.
TEST_F(PoolPolicyTest, OverBudgetScriptSpendIsRefusedByThePoolButValidInABlock) {
  const Transaction tx = ScriptSpend(1);
  const size_t witness = tx.Inputs[0].Witness.SerializedSize();
  const size_t budget = witness / kWitnessBytesPerSigCheck + 1;
  ASSERT_LT(budget, kChecks);
  EXPECT_EQ(Message(ForPool(tx)),
            fmt::format("input 0 script failure: signature checks exceed budget {} ({}-byte "
                        "witness)",
                        budget, witness));
  EXPECT_EQ(Message(Consensus(tx)), "ok");

  const primitives::Block block = tc_.BuildBlock({std::make_shared<const Transaction>(tx)});
  ASSERT_EQ(Message(tc_.chain().ProcessBlock(block)), "ok");
  EXPECT_EQ(tc_.chain().BestHash(), block.Header.Hash());
  EXPECT_TRUE(tc_.chain().utxoSet().Get(OutPoint{tx.TxID(), 0}).has_value());
}

// A transaction the pool checked has its scripts skipped when a block carries it; a copy with the
// same id but another witness must still be checked, and one whose witness breaks the script
// refused.
TEST_F(PoolPolicyTest, PoolCheckedScriptsAreSkippedOnlyForTheSameWitness) {
  const size_t pad = kChecks * kWitnessBytesPerSigCheck;  // pays for every check
  const Transaction good = ScriptSpend(pad);
  ASSERT_EQ(Message(ForPool(good)), "ok");
  // Same id, a control block that no longer commits to the output key.
  Bytes broken = tree_.controlBlock;
  broken.back() ^= 1;
  const Transaction bad = SpendOf(0, {Bytes(pad, 0x77), Bytes(64, 0x01), leaf_, broken});
  ASSERT_EQ(bad.TxID(), good.TxID());
  ASSERT_NE(bad.WTxID(), good.WTxID());
  ASSERT_NE(Message(Consensus(bad)), "ok");

  const primitives::Block refused = tc_.BuildBlock({std::make_shared<const Transaction>(bad)});
  EXPECT_NE(Message(tc_.chain().ProcessBlock(refused)), "ok");
  const primitives::Block block = tc_.BuildBlock({std::make_shared<const Transaction>(good)});
  ASSERT_EQ(Message(tc_.chain().ProcessBlock(block)), "ok");
  EXPECT_TRUE(tc_.chain().utxoSet().Get(OutPoint{good.TxID(), 0}).has_value());
}

// Growing the witness buys checks: the smallest pad that pays for all of them is admitted, one
// byte less is refused.
TEST_F(PoolPolicyTest, BudgetGrowsWithTheWitness) {
  size_t pad = 1;
  while (ScriptSpend(pad).Inputs[0].Witness.SerializedSize() / kWitnessBytesPerSigCheck + 1 <
         kChecks) {
    ++pad;
  }
  EXPECT_EQ(Message(ForPool(ScriptSpend(pad))), "ok");
  const Transaction short_ = ScriptSpend(pad - 1);
  EXPECT_EQ(Message(ForPool(short_)),
            fmt::format("input 0 script failure: signature checks exceed budget {} ({}-byte "
                        "witness)",
                        kChecks - 1, short_.Inputs[0].Witness.SerializedSize()));
}

// The weight limit, at the boundary, on an output anyone can spend (so the witness is only
// padding); the consensus rules set no such limit.
TEST_F(PoolPolicyTest, WeightLimitBoundary) {
  auto ofWeight = [&](size_t weight) {
    Transaction tx = SpendOf(1, {Bytes(300'000, 0x33)});
    const size_t now = tx.Weight();  // the pad's length takes 5 bytes from here to the target
    tx.Inputs[0].Witness = {Bytes(300'000 + weight - now, 0x33)};
    EXPECT_EQ(tx.Weight(), weight);
    return tx;
  };
  EXPECT_EQ(Message(ForPool(ofWeight(kMaxPoolTxWeight))), "ok");
  const Transaction heavy = ofWeight(kMaxPoolTxWeight + 1);
  EXPECT_EQ(Message(ForPool(heavy)), "tx weight 400001 exceeds policy limit 400000");
  EXPECT_EQ(Message(Consensus(heavy)), "ok");
}

}  // namespace
}  // namespace dvnt::chain
