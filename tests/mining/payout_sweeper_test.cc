// The payout sweeper on a test chain: when it sweeps and what, the fee floor, the administration
// fee, the refusals it reports, and a sweep that validates and connects in a block.
#include "mining/payout_sweeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "chain/test_chain.h"
#include "chain/validation.h"
#include "common/log_capture.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "primitives/script.h"
#include "util/hex.h"

namespace dvnt::mining {
namespace {

using namespace std::chrono_literals;
using chain::ChainParams;
using primitives::Block;
using primitives::Transaction;
using primitives::TxOutput;
using testing::Eventually;
using testing::LogCapture;
using testing::TestChain;

constexpr int64_t kFee = 1000;

// Testnet's easy target with mainnet's administration fee of 10 atoms.
ChainParams AdminParams() {
  ChainParams p = chain::TestnetParams();
  p.AdminAddress = chain::MainnetParams().AdminAddress;
  p.AdminFeeAtoms = 10;
  return p;
}

crypto::KeyPair KeyOf(uint8_t last) {
  crypto::PrivateKey priv{};
  priv[31] = last;
  return {priv, crypto::PubKeyFromPrivKey(priv).value()};
}

// A chain whose first coinbases are mature, a pool, and a sweeper key that owns nothing but the
// outputs a test gives it (the chain's coinbases pay the chain's own miner key).
class PayoutSweeperTest : public ::testing::Test {
 protected:
  explicit PayoutSweeperTest(ChainParams params = chain::TestnetParams())
      : tc_(std::move(params)), key_(KeyOf(7)), dest_(KeyOf(9)) {
    for (int i = 0; i < 100; ++i) coinbases_.push_back(TestChain::CoinbaseCoin(tc_.AddBlock()));
    destAddr_ = crypto::PubKeyToAddress(dest_.PubKey, tc_.params().AddressVersion).value();
  }

  std::unique_ptr<PayoutSweeper> Sweeper(int64_t threshold, int64_t fee = kFee,
                                         std::chrono::nanoseconds interval = 1h) {
    return PayoutSweeper::NewPayoutSweeper(
               tc_.chain(), pool_, [this](const Transaction& tx) { announced_.push_back(tx); },
               key_.PrivKey, destAddr_, threshold, fee, interval)
        .value();
  }

  // Confirms outputs of these values to the sweeper's key, paid from the oldest unused coinbase.
  void Fund(const std::vector<int64_t>& values) {
    const testing::Coin coin = coinbases_.at(used_++);
    const Bytes admin = tc_.params().AdminScript();
    int64_t change = coin.output.Value - 1000 - (admin.empty() ? 0 : tc_.params().AdminFeeAtoms);
    std::vector<TxOutput> outputs;
    for (int64_t v : values) {
      outputs.push_back({v, primitives::P2PKHScript(crypto::Hash160(key_.PubKey))});
      change -= v;
    }
    outputs.push_back({change, tc_.minerScript()});
    tc_.AddBlock({tc_.Spend({coin}, outputs)});
  }

  Bytes DestScript() const { return primitives::P2PKHScript(crypto::Hash160(dest_.PubKey)); }

  // The pooled sweep, which must be the only pooled transaction.
  Transaction Pooled() {
    auto all = pool_.GetAll();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Transaction{} : *all.front();
  }

  // Mines the sweep into a block through block acceptance and takes it out of the pool.
  void Mine(const Transaction& tx) {
    Block block = tc_.AddBlock({std::make_shared<const Transaction>(tx)});
    pool_.RemoveBlock(block);
  }

  TestChain tc_;
  mempool::TxPool pool_;
  crypto::KeyPair key_;
  crypto::KeyPair dest_;
  std::string destAddr_;
  std::vector<testing::Coin> coinbases_;
  size_t used_ = 0;
  std::vector<Transaction> announced_;
};

class PayoutSweeperAdminTest : public PayoutSweeperTest {
 protected:
  PayoutSweeperAdminTest() : PayoutSweeperTest(AdminParams()) {}
};

TEST_F(PayoutSweeperTest, CreationChecksFailInTheirOrder) {
  const crypto::PrivateKey key = key_.PrivKey;
  const Bytes shortKey(key.begin(), key.end() - 1);
  const std::string good = destAddr_;
  const std::string longPayload = crypto::Base58CheckEncode(111, Bytes(21, 0x01));
  std::string badChecksum = good;
  badChecksum.back() = badChecksum.back() == '1' ? '2' : '1';
  struct Case {
    ByteView key;
    std::string addr;
    int64_t threshold;
    std::string want;  // empty: created
  };
  const Case cases[] = {
      {shortKey, "", 0, "payout: minerKey must be 32 bytes"},
      {key, "", 0, "payout: destAddr must be set"},
      {key, "0OIl", 0, "payout: threshold must be positive"},
      {key, "0OIl", -5, "payout: threshold must be positive"},
      {key, "0OIl", 1, "payout: invalid destAddr: base58 decode: base58check: too short"},
      {key, badChecksum, 1,
       "payout: invalid destAddr: base58 decode: base58check: invalid checksum"},
      {key, longPayload, 1, "payout: invalid destAddr: expected 20-byte hash160, got 21 bytes"},
      {key, good, 1, ""},
      // The version byte is not compared: any 20-byte payload is taken as a P2PKH address.
      {key, crypto::Base58CheckEncode(5, Bytes(20, 0x02)), 1, ""},
  };
  for (const Case& c : cases) {
    auto sweeper = PayoutSweeper::NewPayoutSweeper(tc_.chain(), pool_, nullptr, c.key, c.addr,
                                                   c.threshold, kFee, 1s);
    if (c.want.empty()) {
      EXPECT_TRUE(sweeper.has_value()) << c.addr << ": " << sweeper.error().message();
    } else {
      ASSERT_FALSE(sweeper.has_value()) << c.addr;
      EXPECT_EQ(sweeper.error().message(), c.want);
    }
  }
}

TEST_F(PayoutSweeperTest, SweepsAllSpendableOutputsOnceTheyReachTheThreshold) {
  LogCapture log;
  auto sweeper = Sweeper(100'000'000);
  Fund({99'999'999});
  ASSERT_TRUE(sweeper->checkAndSweep());
  EXPECT_EQ(pool_.Count(), 0u);
  EXPECT_EQ(sweeper->pendingTxid(), Hash{});

  Fund({1});
  ASSERT_TRUE(sweeper->checkAndSweep());
  const Transaction tx = Pooled();
  ASSERT_EQ(tx.Inputs.size(), 2u);
  EXPECT_EQ(tx.Version, 1u);
  EXPECT_EQ(tx.LockTime, 0u);
  for (const auto& in : tx.Inputs) {
    EXPECT_EQ(in.Sequence, 0xFFFFFFFFu);
    EXPECT_TRUE(in.Witness.empty());
  }
  EXPECT_EQ(tx.Outputs, (std::vector<TxOutput>{{100'000'000 - kFee, DestScript()}}));
  EXPECT_EQ(pool_.FeeOf(tx.TxID())->Fee, kFee);
  EXPECT_EQ(sweeper->pendingTxid(), tx.TxID());
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_EQ(announced_[0], tx);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[payout] swept 0.99999000 DVNT (fee 0.00001000) → " +
                                     destAddr_ + "  tx=" + util::ToHex(tx.TxID())});
}

TEST(PayoutSweeperMaturityTest, CoinbaseOfHeightHCountsFromBestHeightHPlus99) {
  // The chain's own miner key, which owns nothing but coinbase outputs; one of them reaches the
  // threshold.
  TestChain tc;
  mempool::TxPool pool;
  const crypto::KeyPair dest = KeyOf(9);
  auto sweeper = PayoutSweeper::NewPayoutSweeper(
                     tc.chain(), pool, nullptr, tc.miner().PrivKey,
                     crypto::PubKeyToAddress(dest.PubKey, tc.params().AddressVersion).value(),
                     chain::BlockSubsidy(1, tc.params()), kFee, 1h)
                     .value();
  const Block first = tc.AddBlock();  // h = 1
  tc.AddBlocks(98);
  ASSERT_EQ(tc.chain().BestHeight(), 99u);  // next block 100: not yet mature
  ASSERT_TRUE(sweeper->checkAndSweep());
  EXPECT_EQ(pool.Count(), 0u);

  tc.AddBlock();
  ASSERT_EQ(tc.chain().BestHeight(), 100u);  // next block 101 = h + 100
  ASSERT_TRUE(sweeper->checkAndSweep());
  ASSERT_EQ(pool.Count(), 1u);
  const Transaction tx = *pool.GetAll().front();
  ASSERT_EQ(tx.Inputs.size(), 1u);
  EXPECT_EQ(tx.Inputs[0].PreviousOutput, TestChain::CoinbaseCoin(first).outPoint);
  // Block validation agrees on maturity and on every signature, and the block connects.
  EXPECT_TRUE(chain::ValidateTx(tx, tc.chain().utxoSet(), 101, tc.params()));
  tc.AddBlock({std::make_shared<const Transaction>(tx)});
  EXPECT_EQ(tc.chain().BestHeight(), 101u);
}

TEST_F(PayoutSweeperTest, SweepOfManyOutputsValidatesAndConnects) {
  auto sweeper = Sweeper(500'000'000);
  Fund({300'000'000, 150'000'000});
  Fund({25'000'000, 25'000'000, 7});
  ASSERT_TRUE(sweeper->checkAndSweep());
  const Transaction tx = Pooled();
  EXPECT_EQ(tx.Inputs.size(), 5u);
  const uint64_t next = tc_.chain().BestHeight() + 1;
  auto valid = chain::ValidateTx(tx, tc_.chain().utxoSet(), next, tc_.params());
  ASSERT_TRUE(valid) << valid.error().message();
  Mine(tx);
  EXPECT_EQ(tc_.chain().BestHeight(), next);
  EXPECT_EQ(tc_.chain().utxoSet().Balance(crypto::Hash160(dest_.PubKey)), tx.Outputs[0].Value);
  EXPECT_EQ(tc_.chain().utxoSet().Balance(crypto::Hash160(key_.PubKey)), 0);
}

TEST_F(PayoutSweeperAdminTest, AdministrationFeeIsASecondOutputAndTheSweepConnects) {
  auto sweeper = Sweeper(500'000'000);
  Fund({500'000'000});
  ASSERT_TRUE(sweeper->checkAndSweep());
  const Transaction tx = Pooled();
  EXPECT_EQ(tx.Outputs, (std::vector<TxOutput>{{500'000'000 - kFee - 10, DestScript()},
                                               {10, tc_.params().AdminScript()}}));
  EXPECT_EQ(pool_.FeeOf(tx.TxID())->Fee, kFee);
  auto valid =
      chain::ValidateTx(tx, tc_.chain().utxoSet(), tc_.chain().BestHeight() + 1, tc_.params());
  ASSERT_TRUE(valid) << valid.error().message();
  Mine(tx);
}

TEST_F(PayoutSweeperAdminTest, BalanceThatCannotPayBothFeesIsAnErrorRetriedEveryInterval) {
  LogCapture log;
  Fund({1010});
  auto sweeper = Sweeper(1000, kFee, 10ms);
  const std::string message =
      "build tx: balance 1010 insufficient to cover network fee 1000 + admin fee 10";
  auto st = sweeper->checkAndSweep();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), message);

  sweeper->Start();
  sweeper->Start();  // already running
  ASSERT_TRUE(Eventually([&] { return log.Count("[payout] error: " + message) >= 3; }));
  sweeper->Stop();
  sweeper->Stop();
  EXPECT_FALSE(sweeper->IsRunning());
  EXPECT_EQ(pool_.Count(), 0u);
  EXPECT_EQ(log.Count("[payout] sweeper started: dest=" + destAddr_ +
                      " threshold=1000 atoms (0.00 DVNT) interval=10ms"),
            1u);
  EXPECT_EQ(log.Count("[payout] sweeper stopped"), 1u);
  EXPECT_EQ(log.Lines().back(), "[payout] sweeper stopped");
}

TEST_F(PayoutSweeperTest, NoSecondSweepWhileTheFirstIsPooled) {
  auto sweeper = Sweeper(500'000'000);
  Fund({600'000'000});
  ASSERT_TRUE(sweeper->checkAndSweep());
  const Transaction first = Pooled();

  Fund({700'000'000});  // the balance grows; the first sweep is still waiting
  ASSERT_TRUE(sweeper->checkAndSweep());
  EXPECT_EQ(Pooled(), first);
  EXPECT_EQ(sweeper->pendingTxid(), first.TxID());
  EXPECT_EQ(announced_.size(), 1u);

  // Once it is mined, what is left (the new output alone) is measured against the threshold.
  Mine(first);
  ASSERT_TRUE(sweeper->checkAndSweep());
  const Transaction second = Pooled();
  ASSERT_EQ(second.Inputs.size(), 1u);
  EXPECT_EQ(second.Outputs[0].Value, 700'000'000 - kFee);
  EXPECT_EQ(sweeper->pendingTxid(), second.TxID());
  Mine(second);
  ASSERT_TRUE(sweeper->checkAndSweep());
  EXPECT_EQ(pool_.Count(), 0u);
}

TEST_F(PayoutSweeperTest, FeeIsRaisedToOneAtomPerVirtualByte) {
  // A sweep of one input stays under 1000 virtual bytes; one of twelve does not.
  for (size_t inputs : {1, 12}) {
    SCOPED_TRACE(inputs);
    LogCapture log;
    auto sweeper = Sweeper(1'000'000);
    Fund(std::vector<int64_t>(inputs, 1'000'000));
    ASSERT_TRUE(sweeper->checkAndSweep());
    const Transaction tx = Pooled();
    ASSERT_EQ(tx.Inputs.size(), inputs);
    const int64_t vsize = static_cast<int64_t>((tx.Weight() + 3) / 4);
    const int64_t fee = pool_.FeeOf(tx.TxID())->Fee;
    const int64_t total = static_cast<int64_t>(inputs) * 1'000'000;
    EXPECT_EQ(tx.Outputs[0].Value, total - fee);
    if (vsize <= kFee) {
      EXPECT_EQ(fee, kFee);
    } else {
      // The fee of the first build's size; signatures of the rebuilt one may differ by a byte.
      EXPECT_GT(fee, kFee);
      EXPECT_NEAR(fee, vsize, static_cast<double>(inputs));
    }
    EXPECT_EQ(log.CountContaining(fmt::format("(fee 0.0000{:04}) → ", fee)), 1u);
    Mine(tx);
  }
}

// A sweep spends at most kMaxSweepInputs outputs, so that it stays within the pool's weight limit
// and passes the same admission check as any transaction; the rest go in the next sweep.
TEST_F(PayoutSweeperTest, LargeBalancesAreSweptInPartsWithinThePoolsLimit) {
  constexpr size_t kOutputs = PayoutSweeper::kMaxSweepInputs + 10;
  auto sweeper = Sweeper(1'000'000);
  Fund(std::vector<int64_t>(kOutputs, 1'000'000));
  ASSERT_TRUE(sweeper->checkAndSweep());
  const Transaction first = Pooled();
  EXPECT_EQ(first.Inputs.size(), PayoutSweeper::kMaxSweepInputs);
  EXPECT_LE(first.Weight(), chain::kMaxPoolTxWeight);
  Mine(first);
  ASSERT_TRUE(sweeper->checkAndSweep());
  EXPECT_EQ(Pooled().Inputs.size(), 10u);
}

TEST(PayoutEffectiveFeeTest, FloorOfOneAtomPerVirtualByte) {
  // A transaction of exactly the given virtual size, padded in its output script.
  auto ofVsize = [](int64_t vsize) {
    Transaction tx;
    tx.Version = 1;
    tx.Inputs.push_back({{Hash{}, 1}, {}, 0xFFFFFFFF, {}});
    tx.Outputs.push_back({1, {}});
    while (static_cast<int64_t>((tx.Weight() + 3) / 4) < vsize) {
      tx.Outputs[0].ScriptPubKey.push_back(0x51);
    }
    EXPECT_EQ(static_cast<int64_t>((tx.Weight() + 3) / 4), vsize);
    return tx;
  };
  const struct {
    int64_t fee, vsize, want;
  } cases[] = {
      {1000, 7400, 7400}, {1000, 400, 1000}, {1000, 1000, 1000}, {1000, 1001, 1001}, {0, 400, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PayoutSweeper::effectiveFee(c.fee, ofVsize(c.vsize)), c.want) << c.vsize;
  }
}

TEST_F(PayoutSweeperTest, PoolRefusalIsReportedAndLeavesNothingPending) {
  Fund({600'000'000});
  mempool::TxPool tiny(1);
  auto sweeper = PayoutSweeper::NewPayoutSweeper(tc_.chain(), tiny, nullptr, key_.PrivKey,
                                                 destAddr_, 500'000'000, kFee, 1h)
                     .value();
  auto st = sweeper->checkAndSweep();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("mempool reject: mempool full: "));
  EXPECT_EQ(sweeper->pendingTxid(), Hash{});
  EXPECT_EQ(tiny.Count(), 0u);
}

// The operator pays from the miner key at the lowest fee rate: the sweep leaves that payment's
// output to it and sweeps the rest, replacing nothing.
TEST_F(PayoutSweeperTest, OutputsAPooledPaymentSpendsAreLeftToIt) {
  Fund({600'000'000, 600'000'000});
  auto outputs = tc_.chain().utxoSet().GetUTXOsByAddress(crypto::Hash160(key_.PubKey)).value();
  ASSERT_EQ(outputs.size(), 2u);
  auto payer = PayoutSweeper::NewPayoutSweeper(tc_.chain(), pool_, nullptr, key_.PrivKey,
                                               crypto::PubKeyToAddress(KeyOf(11).PubKey,
                                                                       tc_.params().AddressVersion)
                                                   .value(),
                                               1, 0, 1h)
                   .value();
  auto payment = payer->buildSweepTx(std::span(outputs).first(1), key_.PubKey, 200).value();
  ASSERT_TRUE(pool_.Add(std::make_shared<const Transaction>(payment), 200));

  auto sweeper = Sweeper(500'000'000);
  ASSERT_TRUE(sweeper->checkAndSweep());
  EXPECT_TRUE(pool_.Has(payment.TxID()));
  ASSERT_EQ(pool_.Count(), 2u);
  const Transaction sweep = *pool_.Get(sweeper->pendingTxid());
  ASSERT_EQ(sweep.Inputs.size(), 1u);
  EXPECT_EQ(sweep.Inputs[0].PreviousOutput,
            (primitives::OutPoint{outputs[1].TxID, outputs[1].Index}));
  // With only the payment's output left, nothing reaches the threshold.
  Mine(sweep);
  ASSERT_TRUE(sweeper->checkAndSweep());
  EXPECT_EQ(pool_.GetAll(), std::vector<primitives::TxRef>{pool_.Get(payment.TxID())});
}

// After a restart the sweeper builds a sweep over more outputs than the first one its peers kept;
// another miner mines the first. The second can never confirm: it leaves the pool (by the pool's
// own removal of conflicts, or else at the sweeper's next check), and the rest is swept.
TEST_F(PayoutSweeperTest, SweepThatCanNoLongerConfirmGivesWayToTheNext) {
  for (const bool pool_sees_the_block : {true, false}) {
    SCOPED_TRACE(pool_sees_the_block);
    Fund({600'000'000});
    auto before = Sweeper(500'000'000);
    ASSERT_TRUE(before->checkAndSweep());
    const Transaction first = Pooled();
    pool_.Remove(first.TxID());  // the restart empties the pool; the peers keep the sweep

    Fund({700'000'000});
    auto after = Sweeper(500'000'000);
    ASSERT_TRUE(after->checkAndSweep());
    const Transaction second = Pooled();
    ASSERT_EQ(second.Inputs.size(), 2u);

    const Block block = tc_.AddBlock({std::make_shared<const Transaction>(first)});
    if (pool_sees_the_block) {
      pool_.RemoveBlock(block);
      EXPECT_EQ(pool_.Count(), 0u);
    }
    ASSERT_TRUE(after->checkAndSweep());
    const Transaction third = Pooled();
    ASSERT_EQ(third.Inputs.size(), 1u);
    EXPECT_EQ(third.Outputs[0].Value, 700'000'000 - kFee);
    Mine(third);
    ASSERT_TRUE(after->checkAndSweep());
    ASSERT_EQ(pool_.Count(), 0u);
  }
}

TEST_F(PayoutSweeperTest, DefaultsReplaceANegativeFeeAndANonPositiveInterval) {
  LogCapture log;
  Fund({2'000'000});
  auto sweeper = PayoutSweeper::NewPayoutSweeper(tc_.chain(), pool_, nullptr, key_.PrivKey,
                                                 destAddr_, 150'000'000, -5, 0s)
                     .value();
  sweeper->Start();
  sweeper->Stop();
  EXPECT_EQ(log.Count("[payout] sweeper started: dest=" + destAddr_ +
                      " threshold=150000000 atoms (1.50 DVNT) interval=30s"),
            1u);
  // The fee is 0 raised to the floor: the sweep's own virtual size.
  auto small = PayoutSweeper::NewPayoutSweeper(tc_.chain(), pool_, nullptr, key_.PrivKey, destAddr_,
                                               1'000'000, -5, 0s)
                   .value();
  ASSERT_TRUE(small->checkAndSweep());
  const Transaction tx = Pooled();
  EXPECT_EQ(pool_.FeeOf(tx.TxID())->Fee, 2'000'000 - tx.Outputs[0].Value);
  EXPECT_LT(pool_.FeeOf(tx.TxID())->Fee, kFee);
  EXPECT_GT(pool_.FeeOf(tx.TxID())->Fee, 150);
}

}  // namespace
}  // namespace dvnt::mining
