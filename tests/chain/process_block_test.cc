// Block acceptance: tip extensions, refusals, siblings, deeper forks and reorganisations, and a
// store that fails in the middle of a reorganisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "chain/block_filter.h"
#include "chain/blockchain.h"
#include "chain/chain_work.h"
#include "consensus/median_time.h"
#include "consensus/pow.h"
#include "primitives/merkle.h"
#include "storage/keys.h"
#include "test_chain.h"
#include "util/clock.h"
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
  // The challenger is stored, and known invalid: a block on it is refused before it is stored.
  Block on_broken = BlockAt(tc_, broken.Header, broken.Header.Timestamp + 60);
  auto refused = tc_.chain().ProcessBlock(on_broken);
  EXPECT_EQ(Message(refused), "deeper fork: block " + ToHex(on_broken.Header.Hash()) +
                                  " builds on invalid block " + ToHex(broken.Header.Hash()));
  EXPECT_TRUE(!refused && Is(refused.error(), ErrInvalidBlock));
  EXPECT_FALSE(tc_.db().Has(storage::keys::Block(on_broken.Header.Hash())).value());
  EXPECT_EQ(tc_.chain().BestHash(), tip.Header.Hash());

  // A valid quick challenger wins: the former tip's outputs leave the set.
  Block challenger = BlockAt(tc_, parent_, parent_.Timestamp + 61);
  ASSERT_EQ(Message(tc_.chain().ProcessBlock(challenger)), "ok");
  EXPECT_EQ(tc_.chain().BestHash(), challenger.Header.Hash());
  EXPECT_EQ(tc_.chain().BestHeight(), 61u);
  EXPECT_EQ(tc_.chain().GetBlockHashAtHeight(61).value(), challenger.Header.Hash());
  EXPECT_FALSE(tc_.chain().utxoSet().Get(TestChain::CoinbaseCoin(tip).outPoint).has_value());
  EXPECT_TRUE(tc_.chain().utxoSet().Get(TestChain::CoinbaseCoin(challenger).outPoint).has_value());
  // The former tip's undo data goes with the next write of the UTXO entries, which may still
  // stand on that block until then.
  EXPECT_TRUE(tc_.db().Has(storage::keys::UndoRemoval(tip.Header.Hash())).value());
  ASSERT_EQ(Message(tc_.chain().Flush()), "ok");
  EXPECT_FALSE(tc_.db().Has(storage::keys::Undo(tip.Header.Hash())).value());
  EXPECT_FALSE(tc_.db().Has(storage::keys::UndoRemoval(tip.Header.Hash())).value());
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

  // The reorganisation tells which blocks it took off and which it connected, so the pool can
  // drop what they confirm and take back what the others held.
  std::vector<Hash> reconnected, disconnected;
  tc.chain().SetConnectHook([&](std::span<const Block> off, std::span<const Block> blocks) {
    for (const Block& b : off) disconnected.push_back(b.Header.Hash());
    for (const Block& b : blocks) reconnected.push_back(b.Header.Hash());
  });
  // Spend a coin of the shared history on the side branch, so the switch must revert and re-spend.
  Block b3 = BlockAt(tc, b2.Header, b2.Header.Timestamp + 1000);
  ASSERT_EQ(Message(tc.chain().ProcessBlock(b3)), "ok");
  EXPECT_EQ(reconnected, (std::vector<Hash>{b1.Header.Hash(), b2.Header.Hash(), b3.Header.Hash()}));
  EXPECT_EQ(disconnected, (std::vector<Hash>{a2.Header.Hash(), a1.Header.Hash()}));
  tc.chain().SetConnectHook(nullptr);
  EXPECT_EQ(tc.chain().BestHash(), b3.Header.Hash());
  EXPECT_EQ(tc.chain().BestHeight(), 3u);
  const Block* side[] = {&b1, &b2, &b3};
  for (uint64_t h = 1; h <= 3; ++h) {
    EXPECT_EQ(tc.chain().GetBlockHashAtHeight(h).value(), side[h - 1]->Header.Hash());
  }
  ASSERT_EQ(Message(tc.chain().Flush()), "ok");
  for (const Block* gone : {&a1, &a2}) {
    EXPECT_FALSE(tc.chain().utxoSet().Get(TestChain::CoinbaseCoin(*gone).outPoint).has_value());
    EXPECT_FALSE(tc.db().Has(storage::keys::Undo(gone->Header.Hash())).value());
  }

  // The set equals the one built by connecting the winning branch from scratch.
  TestChain fresh;
  for (const Block* b : side) ASSERT_EQ(Message(fresh.chain().ProcessBlock(*b)), "ok");
  ASSERT_EQ(Message(fresh.chain().Flush()), "ok");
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

// Copies of a genuine block that keep its header (and so its hash) but change its body. None may
// be stored: the genuine block would then be refused as "already exists" and its branch could
// never be connected.
struct Mutation {
  const char* name;
  std::function<void(Block&)> apply;
  const char* message;  // a part of the refusal
};

std::vector<Mutation> Mutations() {
  return {
      {"witness byte",
       [](Block& b) {
         auto tx = std::make_shared<primitives::Transaction>(*b.Txs[1]);
         tx->Inputs[0].Witness = {Bytes{0x01}};
         b.Txs[1] = tx;
       },
       "witness commitment mismatch"},
      {"last transaction repeated", [](Block& b) { b.Txs.push_back(b.Txs.back()); },
       "merkle tree repeats a transaction or subtree (mutated block)"},
      {"coinbase witness past the weight limit",
       [](Block& b) {
         auto cb = std::make_shared<primitives::Transaction>(*b.Txs[0]);
         cb->Inputs[0].Witness = {Bytes(4'000'000, 0xAB)};
         b.Txs[0] = cb;
       },
       "exceeds maximum 4000000"},
  };
}

// 102 blocks, so that the coinbases of blocks 1 and 2 are spendable at height 102.
class ImpersonationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_.push_back(Block{tc_.chain().BestHeader(), {}});
    for (int i = 0; i < 102; ++i) blocks_.push_back(tc_.AddBlock());
  }
  // A genuine block on parent with three transactions (an odd count, so that repeating the last
  // one keeps the merkle root), spending the coinbases of blocks 1 and 2.
  Block Genuine(const BlockHeader& parent) {
    std::vector<primitives::TxRef> txs;
    for (int i : {1, 2}) {
      testing::Coin coin = TestChain::CoinbaseCoin(blocks_[i]);
      txs.push_back(tc_.Spend({coin}, {{coin.output.Value - 500, tc_.minerScript()}}));
    }
    return BlockAt(tc_, parent, parent.Timestamp + 1000, txs);
  }
  // Every copy is refused with wrap, then nothing of it is stored.
  void ExpectCopiesRefused(const Block& genuine, const std::string& wrap) {
    for (const Mutation& m : Mutations()) {
      SCOPED_TRACE(m.name);
      Block copy = genuine;
      m.apply(copy);
      ASSERT_EQ(copy.Header.Hash(), genuine.Header.Hash());
      std::string msg = Message(tc_.chain().ProcessBlock(copy));
      EXPECT_EQ(msg.rfind(wrap + ": ", 0), 0u) << msg;
      EXPECT_NE(msg.find(m.message), std::string::npos) << msg;
      EXPECT_FALSE(tc_.db().Has(storage::keys::Block(genuine.Header.Hash())).value());
    }
  }
  TestChain tc_;
  std::vector<Block> blocks_;  // by height, genesis as a header only
};

TEST_F(ImpersonationTest, SiblingCopiesAreRefusedAndTheGenuineBranchWins) {
  Block sibling = Genuine(blocks_[101].Header);
  ExpectCopiesRefused(sibling, "sibling block rejected");
  EXPECT_EQ(Message(tc_.chain().ProcessBlock(sibling)).rfind("sibling fork ignored: ", 0), 0u);
  Block child = BlockAt(tc_, sibling.Header, sibling.Header.Timestamp + 1000);
  ASSERT_EQ(Message(tc_.chain().ProcessBlock(child)), "ok");
  EXPECT_EQ(tc_.chain().BestHash(), child.Header.Hash());
  EXPECT_EQ(tc_.chain().GetBlockHashAtHeight(102).value(), sibling.Header.Hash());
}

TEST_F(ImpersonationTest, DeeperForkCopiesAreRefusedAndTheGenuineBranchWins) {
  Block d1 = BlockAt(tc_, blocks_[100].Header, blocks_[100].Header.Timestamp + 1000);
  ASSERT_NE(Message(tc_.chain().ProcessBlock(d1)), "ok");
  Block d2 = Genuine(d1.Header);
  ExpectCopiesRefused(d2, "deeper fork: block rejected");
  EXPECT_EQ(Message(tc_.chain().ProcessBlock(d2)).rfind("deeper fork stored: ", 0), 0u);
  Block d3 = BlockAt(tc_, d2.Header, d2.Header.Timestamp + 1000);
  ASSERT_EQ(Message(tc_.chain().ProcessBlock(d3)), "ok");
  EXPECT_EQ(tc_.chain().BestHash(), d3.Header.Hash());
  EXPECT_EQ(tc_.chain().GetBlockHashAtHeight(102).value(), d2.Header.Hash());
}

// A side block is stored only when it carries the bits expected on its own branch and its hash
// meets them. Mainnet-like: mainnet's parameters with an easy limit, so the test mines quickly.
TEST(SideBlockWorkTest, UnexpectedBitsOrMissingWorkAreNotStored) {
  ChainParams mainnet_like = MainnetParams();
  mainnet_like.GenesisBits = mainnet_like.PowLimitBits = 0x207fffff;
  for (const ChainParams& params : {TestnetParams(), mainnet_like}) {
    SCOPED_TRACE(params.Name);
    TestChain tc(params);
    const BlockHeader genesis = tc.chain().BestHeader();
    Block b1 = tc.AddBlock();
    tc.AddBlock();
    const BlockHeader tip = tc.chain().BestHeader();
    const int64_t late = b1.Header.Timestamp + 1000;
    auto unmined = [](Block b) {
      while (consensus::HashMeetsDifficulty(b.Header.Bits, b.Header.Hash())) ++b.Header.Nonce;
      return b;
    };
    struct Case {
      const char* name;
      Block block;
      std::string message;
    } cases[] = {
        {"sibling with easier bits",
         tc.BuildBlock({}, &b1.Header, [](Block& b) { b.Header.Bits = 0x227fffff; }),
         "sibling block rejected: block bits 227fffff does not match expected 207fffff at "
         "height 2"},
        {"sibling without its work", unmined(BlockAt(tc, b1.Header, late)),
         "sibling block rejected: invalid block header: block hash "},
        {"deeper fork with easier bits",
         tc.BuildBlock({}, &genesis, [](Block& b) { b.Header.Bits = 0x227fffff; }),
         "deeper fork: block rejected: block bits 227fffff does not match expected 207fffff at "
         "height 1"},
        {"deeper fork too far in the future", BlockAt(tc, genesis, util::UnixNow() + 3 * 3600),
         "deeper fork: block rejected: invalid block header: block timestamp "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string msg = Message(tc.chain().ProcessBlock(c.block));
      EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
      EXPECT_FALSE(tc.db().Has(storage::keys::Block(c.block.Header.Hash())).value());
    }
    EXPECT_EQ(tc.chain().BestHeader(), tip);
  }
}

// A coinbase that repeats an earlier one has its id: connecting it would overwrite the earlier
// outputs, and disconnecting it would delete them.
TEST(DuplicateTxTest, CoinbaseRepeatingUnspentOutputsIsRefused) {
  TestChain tc;
  Block b1 = tc.AddBlock();
  tc.AddBlock();
  const auto before = MainChainState(tc.db());
  Block copy = tc.BuildBlock({}, nullptr, [&](Block& b) { b.Txs[0] = b1.Txs[0]; });
  EXPECT_EQ(
      Message(tc.chain().ProcessBlock(copy)),
      "block validation failed: output " + ToHex(b1.Txs[0]->TxID()) + ":0 already exists unspent");
  EXPECT_EQ(MainChainState(tc.db()), before);
}

// A store whose batch writes fail on demand: the n-th batch written after arming fails. Every
// write (batch or single key) is also recorded as the list of keys it carried.
class FlakyDB final : public storage::DB {
 public:
  explicit FlakyDB(std::unique_ptr<storage::DB> base) : base_(std::move(base)) {}
  static inline int failAt = 0;  // 0: never
  static inline int seen = 0;
  static inline std::vector<std::vector<Bytes>> writes;

  Status Close() override { return base_->Close(); }
  Status Delete(ByteView key) override {
    writes.push_back({Bytes(key.begin(), key.end())});
    return base_->Delete(key);
  }
  Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) override {
    return base_->ForEachWithPrefix(prefix, fn);
  }
  Result<Bytes> Get(ByteView key) override { return base_->Get(key); }
  Result<bool> Has(ByteView key) override { return base_->Has(key); }
  Status Put(ByteView key, ByteView value) override {
    writes.push_back({Bytes(key.begin(), key.end())});
    return base_->Put(key, value);
  }
  Status WriteBatch(const std::vector<storage::batchOp>& ops) override {
    std::vector<Bytes>& keys = writes.emplace_back();
    for (const auto& op : ops) keys.push_back(op.key);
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
      EXPECT_GT(fail_at, 2);  // the side block with its chain work, then the commit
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

// A store that counts the reads of undo data: a reorganisation reads it for each block it reverts.
class UndoReadCountingDB final : public storage::DB {
 public:
  explicit UndoReadCountingDB(std::unique_ptr<storage::DB> base) : base_(std::move(base)) {}
  static inline int reads = 0;

  Status Close() override { return base_->Close(); }
  Status Delete(ByteView key) override { return base_->Delete(key); }
  Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) override {
    return base_->ForEachWithPrefix(prefix, fn);
  }
  Result<Bytes> Get(ByteView key) override {
    if (key.size() == 35 && key[0] == 'b' && key[1] == 'u' && key[2] == '/') ++reads;
    return base_->Get(key);
  }
  Result<bool> Has(ByteView key) override { return base_->Has(key); }
  Status Put(ByteView key, ByteView value) override { return base_->Put(key, value); }
  Status WriteBatch(const std::vector<storage::batchOp>& ops) override {
    return base_->WriteBatch(ops);
  }

 private:
  std::unique_ptr<storage::DB> base_;
};

std::unique_ptr<storage::DB> WrapUndoCounting(std::unique_ptr<storage::DB> base) {
  return std::make_unique<UndoReadCountingDB>(std::move(base));
}

// A side branch with a block that spends an output nobody created. Its first block that outweighs
// the main chain runs the reorganisation, which finds the invalid block; from then on, a block
// built on the branch, or on a stored block above the invalid one on another arm of it, is refused
// at once, without reverting anything, and the main chain goes on.
TEST(InvalidSideBranchTest, FoundOnceThenRefusedWithoutAReorganisation) {
  TestChain tc(TestnetParams(), WrapUndoCounting);
  const BlockHeader genesis = tc.chain().BestHeader();
  tc.AddBlocks(2);
  auto at = [&](const BlockHeader& parent, std::vector<primitives::TxRef> txs = {},
                int64_t gap = 1000) {
    return BlockAt(tc, parent, parent.Timestamp + gap, std::move(txs));
  };
  const testing::Coin nobodys{{Hash{0xEE}, 0}, {5'000, tc.minerScript()}};
  auto bad = tc.Spend({nobodys}, {{4'000, tc.minerScript()}});
  Block s1 = at(genesis);
  Block s2 = at(s1.Header, {bad});
  ASSERT_EQ(Message(tc.chain().ProcessBlock(s1)).rfind("deeper fork stored: ", 0), 0u);
  ASSERT_EQ(Message(tc.chain().ProcessBlock(s2)).rfind("deeper fork stored: ", 0), 0u);
  const Block m3 = tc.AddBlock();
  // Two arms above the invalid block, each tying with the main chain.
  Block s3a = at(s2.Header);
  Block s3b = at(s2.Header, {}, 1001);
  ASSERT_EQ(Message(tc.chain().ProcessBlock(s3a)).rfind("deeper fork stored: ", 0), 0u);
  ASSERT_EQ(Message(tc.chain().ProcessBlock(s3b)).rfind("deeper fork stored: ", 0), 0u);
  const auto before = MainChainState(tc.db());
  const auto hex = [](const Block& b) { return ToHex(b.Header.Hash()); };

  struct Step {
    const char* name;
    Block block;
    std::string want;
    bool reorganises;  // reads undo data to revert the main chain
    bool stored;
  };
  Block s4a = at(s3a.Header);
  Block s5a = at(s4a.Header);
  Block s4b = at(s3b.Header);
  Block s5b = at(s4b.Header);
  const Step steps[] = {
      {"first block to outweigh", s4a,
       "reorg: apply side block " + hex(s2) + ": block validation: invalid transaction " +
           ToHex(bad->TxID()) + ": input 0 references non-existent UTXO " +
           ToHex(nobodys.outPoint.TxID) + ":0",
       true, true},
      {"on the branch found invalid", s5a,
       "deeper fork: block " + hex(s5a) + " builds on invalid block " + hex(s4a), false, false},
      {"on the other arm", s4b, "reorg: side branch holds invalid block " + hex(s2), false, true},
      {"on the other arm, once found", s5b,
       "deeper fork: block " + hex(s5b) + " builds on invalid block " + hex(s4b), false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    UndoReadCountingDB::reads = 0;
    auto st = tc.chain().ProcessBlock(step.block);
    EXPECT_EQ(Message(st), step.want);
    EXPECT_TRUE(!st && Is(st.error(), ErrInvalidBlock));
    EXPECT_EQ(UndoReadCountingDB::reads > 0, step.reorganises) << UndoReadCountingDB::reads;
    EXPECT_EQ(tc.db().Has(storage::keys::Block(step.block.Header.Hash())).value(), step.stored);
    EXPECT_EQ(tc.chain().BestHash(), m3.Header.Hash());
    EXPECT_EQ(MainChainState(tc.db()), before);
  }
  // The main chain goes on, and a valid branch from the same fork can still overtake it.
  tc.AddBlock();
  Block v2 = at(s1.Header, {}, 999);
  Block v3 = at(v2.Header);
  Block v4 = at(v3.Header);
  Block v5 = at(v4.Header);
  for (const Block* b : {&v2, &v3, &v4}) {
    EXPECT_EQ(Message(tc.chain().ProcessBlock(*b)).rfind("deeper fork stored: ", 0), 0u);
  }
  EXPECT_EQ(Message(tc.chain().ProcessBlock(v5)), "ok");
  EXPECT_EQ(tc.chain().BestHash(), v5.Header.Hash());
}

// Block acceptance tells the kind of each refusal whatever its text: a missing ancestor, a block
// that breaks a rule, or neither (a copy of a stored block, a side block kept, a timestamp ahead of
// our clock, a store that fails under a reorganisation).
TEST(ProcessBlockTest, RefusalsTellTheirKind) {
  FlakyDB::failAt = 0;
  TestChain tc(TestnetParams(), WrapFlaky);
  const BlockHeader genesis = tc.chain().BestHeader();
  Block b1 = tc.AddBlock();
  Block b2 = tc.AddBlock();
  const BlockHeader tip = tc.chain().BestHeader();
  BlockHeader stranger = tip;
  stranger.PreviousHash[0] ^= 0x55;
  auto immature = tc.Spend({TestChain::CoinbaseCoin(b1)}, {{100, tc.minerScript()}});
  Block weak = BlockAt(tc, genesis, genesis.Timestamp + 1000);
  while (consensus::HashMeetsDifficulty(weak.Header.Bits, weak.Header.Hash())) ++weak.Header.Nonce;
  Block s1 = BlockAt(tc, genesis, genesis.Timestamp + 1000);
  Block s2 = BlockAt(tc, s1.Header, s1.Header.Timestamp + 1000);
  Block s3 = BlockAt(tc, s2.Header, s2.Header.Timestamp + 1000);
  enum Kind { kNeither, kMissing, kInvalid };
  struct Case {
    const char* name;
    Block block;
    Kind kind;
    int failStoreAt = 0;
  } cases[] = {
      {"unknown parent", tc.BuildBlock({}, &stranger), kMissing},
      {"height above tip+1", tc.BuildBlock({}, &tip, [](Block& b) { b.Header.Height += 1; }),
       kMissing},
      {"same block again", b2, kNeither},
      {"wrong bits", tc.BuildBlock({}, &tip, [](Block& b) { b.Header.Bits = 0x2000ffff; }),
       kInvalid},
      {"height 0", tc.BuildBlock({}, &tip, [](Block& b) { b.Header.Height = 0; }), kInvalid},
      {"immature spend", tc.BuildBlock({immature}, &tip), kInvalid},
      {"timestamp three hours ahead", BlockAt(tc, tip, util::UnixNow() + 3 * 3600), kNeither},
      {"side block without its work", weak, kInvalid},
      {"side block kept", s1, kNeither},
      {"side block tying", s2, kNeither},
      {"store failing under the reorganisation", s3, kNeither, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyDB::seen = 0;
    FlakyDB::failAt = c.failStoreAt;
    auto st = tc.chain().ProcessBlock(c.block);
    FlakyDB::failAt = 0;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(Is(st.error(), ErrMissingParent), c.kind == kMissing) << st.error().message();
    EXPECT_EQ(Is(st.error(), ErrInvalidBlock), c.kind == kInvalid) << st.error().message();
  }
  // The store failure marked nothing invalid: the branch connects once the store works.
  EXPECT_EQ(Message(tc.chain().ProcessBlock(BlockAt(tc, s3.Header, s3.Header.Timestamp + 1000))),
            "ok");
}

// A deeper-fork block and its chain work are one write, so no crash can keep one without the
// other; a failed write keeps neither.
TEST(DeeperForkTest, BlockAndItsChainWorkAreOneWrite) {
  FlakyDB::failAt = 0;
  TestChain tc(TestnetParams(), WrapFlaky);
  const BlockHeader genesis = tc.chain().BestHeader();
  tc.AddBlocks(2);
  Block b1 = BlockAt(tc, genesis, genesis.Timestamp + 1000);
  const Hash h1 = b1.Header.Hash();
  const Bytes block_key = storage::keys::Block(h1);
  const Bytes work_key = storage::keys::ChainWork(h1);

  FlakyDB::seen = 0;
  FlakyDB::failAt = 1;
  EXPECT_EQ(Message(tc.chain().ProcessBlock(b1)),
            "deeper fork: store block: injected store failure");
  FlakyDB::failAt = 0;
  EXPECT_FALSE(tc.db().Has(block_key).value());
  EXPECT_FALSE(tc.db().Has(work_key).value());

  FlakyDB::writes.clear();
  EXPECT_EQ(Message(tc.chain().ProcessBlock(b1)),
            "deeper fork stored: branch work 4 ≤ main work 6");
  ASSERT_EQ(FlakyDB::writes.size(), 1u);
  const std::vector<Bytes>& keys = FlakyDB::writes[0];
  for (const Bytes& key : {block_key, work_key}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end());
  }
  EXPECT_EQ(tc.chain().ChainWork(h1),
            tc.chain().ChainWork(genesis.Hash()) + compactWork(b1.Header.Bits));
  auto stored = tc.chain().GetBlock(h1);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->Header, b1.Header);
  ASSERT_EQ(stored->Txs.size(), b1.Txs.size());
  EXPECT_EQ(stored->Txs[0]->TxID(), b1.Txs[0]->TxID());

  // The next block of the branch builds on that record and overtakes the main chain.
  Block b2 = BlockAt(tc, b1.Header, b1.Header.Timestamp + 1000);
  EXPECT_EQ(Message(tc.chain().ProcessBlock(b2)),
            "deeper fork stored: branch work 6 ≤ main work 6");
  Block b3 = BlockAt(tc, b2.Header, b2.Header.Timestamp + 1000);
  ASSERT_EQ(Message(tc.chain().ProcessBlock(b3)), "ok");
  EXPECT_EQ(tc.chain().BestHash(), b3.Header.Hash());
}

}  // namespace
}  // namespace dvnt::chain
