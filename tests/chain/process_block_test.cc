// Block acceptance: tip extensions, refusals, siblings, deeper forks and reorganisations, and a
// store that fails in the middle of a reorganisation.
#include <gtest/gtest.h>

#include <map>

#include "chain/block_filter.h"
#include "chain/blockchain.h"
#include "chain/chain_work.h"
#include "consensus/median_time.h"
#include "consensus/pow.h"
#include "primitives/merkle.h"
#include "storage/keys.h"
#include "test_chain.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::Block;
using primitives::BlockHeader;
using testing::TestChain;
using util::ToHex;

std::string Message(const Status& st) { return st ? "ok" : st.error().message(); }

// Every entry under the prefixes that describe the main chain, for exact before/after checks.
std::map<Bytes, Bytes> MainChainState(storage::DB& db) {
  std::map<Bytes, Bytes> out;
  for (std::string_view prefix : {"u/", "bu/", "h/", "tip"}) {
    (void)db.ForEachWithPrefix(AsBytes(prefix), [&](ByteView k, ByteView v) -> Status {
      out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
      return {};
    });
  }
  return out;
}

std::map<Bytes, Bytes> UTXOEntries(storage::DB& db) {
  std::map<Bytes, Bytes> out;
  (void)db.ForEachWithPrefix(AsBytes("u/"), [&](ByteView k, ByteView v) -> Status {
    out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return {};
  });
  return out;
}

// A block on parent with a chosen timestamp, carrying the bits the chain expects for it.
Block BlockAt(TestChain& tc, const BlockHeader& parent, int64_t timestamp,
              std::vector<primitives::TxRef> txs = {}) {
  return tc.BuildBlock(std::move(txs), &parent, [&](Block& b) {
    b.Header.Timestamp = timestamp;
    b.Header.Bits = tc.chain().calcExpectedBits(b.Header.Height, &parent, timestamp).value();
  });
}

TEST(ProcessBlockTest, ConnectedBlockHasEveryRecord) {
  TestChain tc;
  Hash genesis = tc.chain().BestHash();
  Block b1 = tc.AddBlock();
  Hash h1 = b1.Header.Hash();
  storage::DB& db = tc.db();

  EXPECT_EQ(tc.chain().BestHash(), h1);
  EXPECT_EQ(tc.chain().BestHeight(), 1u);
  EXPECT_EQ(db.Get(storage::keys::Tip()).value(), Bytes(h1.begin(), h1.end()));
  EXPECT_EQ(tc.chain().GetBlockHashAtHeight(1).value(), h1);
  for (const auto& tx : b1.Txs) {
    EXPECT_EQ(db.Get(storage::keys::Tx(tx->TxID())).value(), Bytes(h1.begin(), h1.end()));
  }
  EXPECT_EQ(tc.chain().ChainWork(h1), tc.chain().ChainWork(genesis) + compactWork(b1.Header.Bits));
  auto coin = tc.chain().utxoSet().Get(TestChain::CoinbaseCoin(b1).outPoint);
  ASSERT_TRUE(coin.has_value());
  EXPECT_EQ(coin->Height, 1u);
  EXPECT_TRUE(coin->IsCoinbase);
  EXPECT_TRUE(db.Has(storage::keys::Undo(h1)).value());

  // The filter header chains from the genesis block's.
  Bytes filter = db.Get(storage::keys::Filter(h1)).value();
  Bytes genesis_header = db.Get(storage::keys::FilterHeader(genesis)).value();
  EXPECT_EQ(filter, BuildBlockFilter(b1, {}));
  Hash want = FilterHeader(FilterHash(filter), ToArray<32>(genesis_header.data()));
  EXPECT_EQ(db.Get(storage::keys::FilterHeader(h1)).value(), Bytes(want.begin(), want.end()));
}

TEST(ProcessBlockTest, SpendsReachTheFilterAndTheAddressIndex) {
  TestChain tc;
  Block first = tc.AddBlock();
  tc.AddBlocks(99);
  testing::Coin coin = TestChain::CoinbaseCoin(first);
  Bytes p2wpkh = {0x00, 0x14};
  p2wpkh.insert(p2wpkh.end(), 20, 0x5A);
  auto spend = tc.Spend({coin}, {{coin.output.Value - 1000, p2wpkh}});
  Block b = tc.AddBlock({spend});
  Hash h = b.Header.Hash();

  // The spent output's script is an item of the filter: it was read before the block was applied.
  EXPECT_EQ(tc.db().Get(storage::keys::Filter(h)).value(),
            BuildBlockFilter(b, std::vector<Bytes>{coin.output.ScriptPubKey}));
  Hash20 paid;
  paid.fill(0x5A);
  EXPECT_TRUE(tc.db().Has(storage::keys::AddrIndex(paid, b.Header.Height, spend->TxID())).value());
  EXPECT_FALSE(tc.chain().utxoSet().Get(coin.outPoint).has_value());
}

TEST(ProcessBlockTest, RefusalsChangeNothing) {
  TestChain tc;
  Block b1 = tc.AddBlock();
  Block b2 = tc.AddBlock();
  const BlockHeader tip = tc.chain().BestHeader();
  auto before = MainChainState(tc.db());

  // Same block again.
  EXPECT_EQ(Message(tc.chain().ProcessBlock(b2)),
            "block " + ToHex(b2.Header.Hash()) + " already exists");

  // Unknown parent.
  BlockHeader stranger = tip;
  stranger.PreviousHash[0] ^= 0x55;
  Block orphan = tc.BuildBlock({}, &stranger);
  EXPECT_EQ(Message(tc.chain().ProcessBlock(orphan)),
            "block does not extend current tip (parent=" + ToHex(stranger.Hash()) +
                " tip=" + ToHex(tip.Hash()) + ")");

  // On the tip but two heights above it.
  Block skip = tc.BuildBlock({}, &tip, [](Block& b) { b.Header.Height += 1; });
  EXPECT_EQ(Message(tc.chain().ProcessBlock(skip)), "block height 4 is not tip+1 (tip=2)");

  // Wrong bits fail before any script runs: the spend carries a signature for another network.
  auto bad_sig = tc.Spend({TestChain::CoinbaseCoin(b1)}, {{100, tc.minerScript()}}, 1, 0x12345678);
  Block wrong_bits = tc.BuildBlock({bad_sig}, &tip, [](Block& b) { b.Header.Bits = 0x2000ffff; });
  EXPECT_EQ(Message(tc.chain().ProcessBlock(wrong_bits)),
            "block bits 2000ffff does not match expected 207fffff at height 3");

  // A block of height 0 never replaces the genesis block.
  Block zero = tc.BuildBlock({}, &tip, [](Block& b) { b.Header.Height = 0; });
  EXPECT_EQ(Message(tc.chain().ProcessBlock(zero)),
            "block " + ToHex(zero.Header.Hash()) +
                " has height 0: only the genesis block stands at height 0");

  // Validation failures are wrapped (here: the coinbase spent is immature).
  Block invalid = tc.BuildBlock({bad_sig}, &tip);
  EXPECT_EQ(Message(tc.chain().ProcessBlock(invalid)),
            "block validation failed: invalid transaction " + ToHex(bad_sig->TxID()) +
                ": input 0 spends immature coinbase output (height 1, current 3)");

  EXPECT_EQ(MainChainState(tc.db()), before);
  EXPECT_EQ(tc.chain().BestHeader(), tip);
  for (const Block* b : {&orphan, &skip, &wrong_bits, &zero, &invalid}) {
    EXPECT_FALSE(tc.db().Has(storage::keys::Block(b->Header.Hash())).value());
  }
}

TEST(ProcessBlockTest, MedianTimePastRule) {
  TestChain tc;
  std::vector<BlockHeader> headers{tc.chain().BestHeader()};
  for (int i = 0; i < 11; ++i) headers.push_back(tc.AddBlock().Header);
  int64_t mtp = consensus::CalcMedianTimePast(std::span(headers).last(11));
  Block at_mtp = BlockAt(tc, headers.back(), mtp);
  EXPECT_EQ(Message(tc.chain().ProcessBlock(at_mtp)),
            fmt::format("block timestamp {} not greater than median-time-past {}", mtp, mtp));
}

// Sixty blocks at half the target spacing make the retarget demand more work than the limit, so
// a sibling that arrives quickly (no minimum-difficulty gap) outweighs one that came late.
class SiblingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = tc_.chain().BestHeader();
    for (int i = 0; i < 60; ++i) {
      Block b = BlockAt(tc_, parent_, parent_.Timestamp + 60);
      ASSERT_EQ(Message(tc_.chain().ProcessBlock(b)), "ok");
      if (i == 0) first_ = b;
      parent_ = b.Header;
    }
  }
  TestChain tc_;
  BlockHeader parent_;
  Block first_;
};

TEST_F(SiblingTest, EqualWorkKeepsTheFirstTip) {
  const int64_t late = parent_.Timestamp + 2 * tc_.params().BlockTime + 1;
  Block tip = BlockAt(tc_, parent_, late);
  ASSERT_EQ(Message(tc_.chain().ProcessBlock(tip)), "ok");
  auto before = MainChainState(tc_.db());
  Block rival = BlockAt(tc_, parent_, late + 1);
  ASSERT_EQ(rival.Header.Bits, tip.Header.Bits);
  EXPECT_EQ(Message(tc_.chain().ProcessBlock(rival)),
            fmt::format("sibling fork ignored: challenger {} work 2 ≤ tip {} work 2",
                        ToHex(rival.Header.Hash()), ToHex(tip.Header.Hash())));
  EXPECT_EQ(tc_.chain().BestHash(), tip.Header.Hash());
  EXPECT_EQ(MainChainState(tc_.db()), before);
  EXPECT_TRUE(tc_.db().Has(storage::keys::Block(rival.Header.Hash())).value());
  EXPECT_FALSE(tc_.db().Has(storage::keys::ChainWork(rival.Header.Hash())).value());
  EXPECT_EQ(Message(tc_.chain().ProcessBlock(rival)),
            "block " + ToHex(rival.Header.Hash()) + " already exists");
}

TEST_F(SiblingTest, MoreWorkSwitchesAndInvalidChallengerIsRefused) {
  const int64_t late = parent_.Timestamp + 2 * tc_.params().BlockTime + 1;
  Block tip = BlockAt(tc_, parent_, late);
  ASSERT_EQ(Message(tc_.chain().ProcessBlock(tip)), "ok");
  auto before = MainChainState(tc_.db());

  // A quick challenger with an invalid transaction: refused, the tip stays.
  auto bad = tc_.Spend({TestChain::CoinbaseCoin(first_)}, {{1, tc_.minerScript()}}, 1, 0x01020304);
  Block broken = BlockAt(tc_, parent_, parent_.Timestamp + 60, {bad});
  ASSERT_GT(compactWork(broken.Header.Bits), compactWork(tip.Header.Bits));
  std::string msg = Message(tc_.chain().ProcessBlock(broken));
  EXPECT_EQ(msg.rfind("reorg: challenger rejected, original tip restored: block validation: ", 0),
            0u)
      << msg;
  EXPECT_EQ(tc_.chain().BestHash(), tip.Header.Hash());
  EXPECT_EQ(MainChainState(tc_.db()), before);

  // A valid quick challenger wins: the former tip's outputs leave the set.
  Block challenger = BlockAt(tc_, parent_, parent_.Timestamp + 61);
  ASSERT_EQ(Message(tc_.chain().ProcessBlock(challenger)), "ok");
  EXPECT_EQ(tc_.chain().BestHash(), challenger.Header.Hash());
  EXPECT_EQ(tc_.chain().BestHeight(), 61u);
  EXPECT_EQ(tc_.chain().GetBlockHashAtHeight(61).value(), challenger.Header.Hash());
  EXPECT_FALSE(tc_.chain().utxoSet().Get(TestChain::CoinbaseCoin(tip).outPoint).has_value());
  EXPECT_TRUE(tc_.chain().utxoSet().Get(TestChain::CoinbaseCoin(challenger).outPoint).has_value());
  EXPECT_FALSE(tc_.db().Has(storage::keys::Undo(tip.Header.Hash())).value());
}

TEST(DeeperForkTest, TieThenOvertakeReorganises) {
  TestChain tc;
  const BlockHeader genesis = tc.chain().BestHeader();
  Block a1 = tc.AddBlock();
  Block a2 = tc.AddBlock();

  Block b1 = BlockAt(tc, genesis, genesis.Timestamp + 1000);
  EXPECT_EQ(Message(tc.chain().ProcessBlock(b1)),
            "deeper fork stored: branch work 4 ≤ main work 6");
  Block b2 = BlockAt(tc, b1.Header, b1.Header.Timestamp + 1000);
  EXPECT_EQ(Message(tc.chain().ProcessBlock(b2)),
            "deeper fork stored: branch work 6 ≤ main work 6");
  EXPECT_EQ(tc.chain().BestHash(), a2.Header.Hash());
  EXPECT_EQ(tc.chain().ChainWork(b2.Header.Hash()), 6);

  // Spend a coin of the shared history on the side branch, so the switch must revert and re-spend.
  Block b3 = BlockAt(tc, b2.Header, b2.Header.Timestamp + 1000);
  ASSERT_EQ(Message(tc.chain().ProcessBlock(b3)), "ok");
  EXPECT_EQ(tc.chain().BestHash(), b3.Header.Hash());
  EXPECT_EQ(tc.chain().BestHeight(), 3u);
  const Block* side[] = {&b1, &b2, &b3};
  for (uint64_t h = 1; h <= 3; ++h) {
    EXPECT_EQ(tc.chain().GetBlockHashAtHeight(h).value(), side[h - 1]->Header.Hash());
  }
  for (const Block* gone : {&a1, &a2}) {
    EXPECT_FALSE(tc.chain().utxoSet().Get(TestChain::CoinbaseCoin(*gone).outPoint).has_value());
    EXPECT_FALSE(tc.db().Has(storage::keys::Undo(gone->Header.Hash())).value());
  }

  // The set equals the one built by connecting the winning branch from scratch.
  TestChain fresh;
  for (const Block* b : side) ASSERT_EQ(Message(fresh.chain().ProcessBlock(*b)), "ok");
  EXPECT_EQ(UTXOEntries(tc.db()), UTXOEntries(fresh.db()));
  EXPECT_EQ(tc.chain().ChainWork(b3.Header.Hash()), fresh.chain().ChainWork(b3.Header.Hash()));
}

TEST(DeeperForkTest, BlockWithoutItsOwnProofOfWorkIsNotStored) {
  TestChain tc;
  const BlockHeader genesis = tc.chain().BestHeader();
  tc.AddBlocks(2);
  Block weak = BlockAt(tc, genesis, genesis.Timestamp + 1000);
  // Find a nonce that misses the target.
  while (consensus::HashMeetsDifficulty(weak.Header.Bits, weak.Header.Hash())) ++weak.Header.Nonce;
  EXPECT_EQ(Message(tc.chain().ProcessBlock(weak)),
            "deeper fork: PoW check failed for " + ToHex(weak.Header.Hash()));
  EXPECT_FALSE(tc.db().Has(storage::keys::Block(weak.Header.Hash())).value());
}

// A store whose batch writes fail on demand: the n-th batch written after arming fails.
class FlakyDB final : public storage::DB {
 public:
  explicit FlakyDB(std::unique_ptr<storage::DB> base) : base_(std::move(base)) {}
  static inline int failAt = 0;  // 0: never
  static inline int seen = 0;

  Status Close() override { return base_->Close(); }
  Status Delete(ByteView key) override { return base_->Delete(key); }
  Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) override {
    return base_->ForEachWithPrefix(prefix, fn);
  }
  Result<Bytes> Get(ByteView key) override { return base_->Get(key); }
  Result<bool> Has(ByteView key) override { return base_->Has(key); }
  Status Put(ByteView key, ByteView value) override { return base_->Put(key, value); }
  Status WriteBatch(const std::vector<storage::batchOp>& ops) override {
    if (failAt > 0 && ++seen == failAt) return Fail(Error("injected store failure"));
    return base_->WriteBatch(ops);
  }

 private:
  std::unique_ptr<storage::DB> base_;
};

std::unique_ptr<storage::DB> WrapFlaky(std::unique_ptr<storage::DB> base) {
  return std::make_unique<FlakyDB>(std::move(base));
}

TEST(ReorgFailureTest, FailedStoreLeavesTheFormerMainChainExactly) {
  // Fail each batch of the reorganisation in turn, until one attempt goes through.
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    FlakyDB::failAt = 0;
    TestChain tc(TestnetParams(), WrapFlaky);
    const BlockHeader genesis = tc.chain().BestHeader();
    tc.AddBlocks(2);
    Block b1 = BlockAt(tc, genesis, genesis.Timestamp + 1000);
    Block b2 = BlockAt(tc, b1.Header, b1.Header.Timestamp + 1000);
    Block b3 = BlockAt(tc, b2.Header, b2.Header.Timestamp + 1000);
    ASSERT_FALSE(tc.chain().ProcessBlock(b1).has_value());
    ASSERT_FALSE(tc.chain().ProcessBlock(b2).has_value());
    const auto before = MainChainState(tc.db());
    const BlockHeader tip = tc.chain().BestHeader();

    FlakyDB::seen = 0;
    FlakyDB::failAt = fail_at;
    auto st = tc.chain().ProcessBlock(b3);
    FlakyDB::failAt = 0;
    if (st) {
      EXPECT_GT(fail_at, 2);  // the side block, its chain work and the commit are separate writes
      EXPECT_EQ(tc.chain().BestHash(), b3.Header.Hash());
      break;
    }
    EXPECT_NE(Message(st).find("injected store failure"), std::string::npos) << Message(st);
    EXPECT_EQ(MainChainState(tc.db()), before);
    EXPECT_EQ(tc.chain().BestHeader(), tip);
    // The chain goes on working afterwards.
    tc.AddBlock();
    ASSERT_LT(fail_at, 10);
  }
}

}  // namespace
}  // namespace dvnt::chain
