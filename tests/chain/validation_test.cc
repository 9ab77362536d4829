// The consensus rules for headers, blocks and transactions: the exact rule that fails, with its
// message, on blocks and transactions built on a real chain (and, for values no chain could hold,
// on a hand-made set of unspent outputs).
#include "chain/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "consensus/pow.h"
#include "crypto/hash.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "test_chain.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::Block;
using primitives::BlockHeader;
using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxOutput;
using primitives::TxRef;
using testing::Coin;
using testing::TestChain;
using util::ToHex;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// "" for success, else the failure's message: tables compare one string.
std::string Message(const Status& st) { return st ? std::string() : st.error().message(); }

std::string Hex(const Hash& h) { return ToHex(h); }

// Unspent outputs made up by the test (values no chain could create), in front of an optional
// real set.
class FakeUTXOs : public UTXOLookup {
 public:
  // The fallback is borrowed and must outlive this object; with null, only the made-up outputs
  // exist.
  explicit FakeUTXOs(const UTXOLookup* fallback = nullptr) : fallback_(fallback) {}

  Coin Add(int64_t value, const Bytes& script, uint64_t height = 1, bool coinbase = false) {
    UTXO u;
    // The position serves both as the output index and as the one byte hashed into the id, which
    // keeps up to 256 entries distinct. It wraps after that: a 257th entry would repeat the first
    // one's outpoint, and Get would return the older of the two.
    uint8_t n = static_cast<uint8_t>(utxos_.size());
    u.TxID = crypto::SHA256(ByteView(&n, 1));
    u.Index = n;
    u.Value = value;
    u.Script = script;
    u.Height = height;
    u.IsCoinbase = coinbase;
    utxos_.push_back(u);
    // The coin repeats value and script because Spend signs over the script and Pay computes its
    // output from the value.
    return {{u.TxID, u.Index}, {value, script}};
  }

  std::optional<UTXO> Get(const OutPoint& op) const override {
    // Made-up outputs come first and would hide a real one at the same outpoint. A lookup removes
    // nothing, so one coin can serve several transactions and cases.
    for (const auto& u : utxos_) {
      if (u.TxID == op.TxID && u.Index == op.Index) return u;
    }
    return fallback_ ? fallback_->Get(op) : std::nullopt;
  }

 private:
  std::vector<UTXO> utxos_;
  const UTXOLookup* fallback_;
};

TxRef WithOutputs(const TxRef& tx, const std::function<void(std::vector<TxOutput>&)>& change) {
  // The original is shared as const, so a copy is edited. Its script sigs are carried over
  // unchanged, and a spend's signatures no longer fit the new outputs. That suits rules checked
  // ahead of the scripts, and coinbases, which carry no signature.
  Transaction copy = *tx;
  change(copy.Outputs);
  return std::make_shared<const Transaction>(std::move(copy));
}

// Testnet's easy target with mainnet's administration-fee rule switched on.
ChainParams AdminParams() {
  ChainParams p = TestnetParams();
  p.AdminAddress = MainnetParams().AdminAddress;
  p.AdminFeeAtoms = 10;
  return p;
}

// One chain shared by the suite, read but never extended by the tests: 100 empty blocks, then
// block 101 holding a transaction that turns the coinbase of block 1 into four ordinary outputs
// of 1200000000 atoms each (`spendable_`), confirmed at height 101. The coinbase of block 2 is
// still unspent (`coinbase2_`). A block built on the tip has height 102.
class ValidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new TestChain();
    // The first two blocks are added singly to keep hold of their coinbases; 98 more bring the tip
    // to 100. Block 101 is then the first that may spend the coinbase of block 1, which needs 100
    // blocks to mature.
    Block first = chain_->AddBlock();
    coinbase2_ = TestChain::CoinbaseCoin(chain_->AddBlock());
    chain_->AddBlocks(98);
    Bytes miner = chain_->minerScript();
    // Four outputs of 1200000000 use 4800000000 of the coinbase's 5000000000 atoms; the other
    // 200000000 are left as a fee.
    TxRef funding = chain_->Spend({TestChain::CoinbaseCoin(first)},
                                  std::vector<TxOutput>(4, TxOutput{1'200'000'000, miner}));
    chain_->AddBlock({funding});
    for (uint32_t i = 0; i < 4; ++i)
      spendable_.push_back({{funding->TxID(), i}, funding->Outputs[i]});
  }
  static void TearDownTestSuite() {
    delete chain_;
    chain_ = nullptr;
    // SetUpTestSuite appends to this list, so without the clear a repeated run in the same process
    // would keep coins of the deleted chain in front.
    spendable_.clear();
  }

  // The tests count heights from 101. Should one of them extend the shared chain, the next stops
  // here instead of failing later with a puzzling message.
  void SetUp() override { ASSERT_EQ(chain_->chain().BestHeight(), 101u); }

  static const UTXOSet& utxos() { return chain_->chain().utxoSet(); }
  static BlockHeader tip() { return chain_->chain().BestHeader(); }
  static Bytes miner() { return chain_->minerScript(); }
  // A one-output spend of coin leaving fee atoms to the block.
  static TxRef Pay(const Coin& coin, int64_t fee, uint32_t version = 1,
                   uint32_t sequence = 0xFFFFFFFF) {
    // Testnet adds no administration output, so this is the only output and the fee is exactly
    // what it leaves of the coin's value.
    return chain_->Spend({coin}, {{coin.output.Value - fee, miner()}}, version, std::nullopt,
                         sequence);
  }

  static TestChain* chain_;
  static Coin coinbase2_;
  static std::vector<Coin> spendable_;
};

TestChain* ValidationTest::chain_ = nullptr;
Coin ValidationTest::coinbase2_;
std::vector<Coin> ValidationTest::spendable_;

TEST(BlockSubsidyTest, HalvesEveryIntervalAndEndsAtZero) {
  struct Case {
    uint64_t height;
    int64_t want;
  };
  const ChainParams& p = TestnetParams();
  // The pairs straddle each halving. 5000000000 lies between 2^32 and 2^33, so 32 halvings leave 1
  // atom, which lasts from height 6720000 to 6929999, and the 33rd leaves nothing.
  for (const Case& c : std::vector<Case>{
           {0, 5'000'000'000},
           {209'999, 5'000'000'000},
           {210'000, 2'500'000'000},
           {419'999, 2'500'000'000},
           {420'000, 1'250'000'000},
           {32 * 210'000, 1},  // the last atom
           {6'929'999, 1},
           {6'930'000, 0},  // 33 halvings
           {63 * 210'000, 0},
           {64 * 210'000, 0},  // a shift by 64 would be undefined
           {1'000 * 210'000, 0},
           {std::numeric_limits<uint64_t>::max(), 0},
       }) {
    EXPECT_EQ(BlockSubsidy(c.height, p), c.want) << "height " << c.height;
  }

  // A reward wide enough that 63 halvings still leave something: the 64th must give 0.
  ChainParams wide = p;
  // With an interval of 1 the height equals the number of halvings. 2^63-1 shifted right by 62 is
  // 1, and by 63 it is 0.
  wide.InitialReward = kMax;
  wide.HalvingInterval = 1;
  EXPECT_EQ(BlockSubsidy(62, wide), 1);
  EXPECT_EQ(BlockSubsidy(63, wide), 0);
  EXPECT_EQ(BlockSubsidy(64, wide), 0);
  EXPECT_EQ(BlockSubsidy(65, wide), 0);
  // Common 64-bit processors use only the low six bits of a shift count, so an unguarded shift by
  // 64 would act as a shift by 0 and pay the full reward of 1 again. Heights 100 and 200 go
  // further past the limit.
  wide.InitialReward = 1;  // any positive value
  for (uint64_t h : {64u, 100u, 200u}) EXPECT_EQ(BlockSubsidy(h, wide), 0) << h;
}

TEST_F(ValidationTest, HeaderRules) {
  // The cases build on this copy of the tip and refer to its fields both when they change a block
  // and when they word the expected message.
  const BlockHeader parent = tip();
  const std::string parentHash = Hex(parent.Hash());
  struct Case {
    // A change in tweak is covered by the proof of work, so the rule under test is the one that
    // fails. A change in after comes once the nonce is found and can break the proof of work
    // itself.
    const char* name;
    std::function<void(Block&)> tweak;  // before the block is mined
    std::function<void(Block&)> after;  // after it is mined
    bool withParent;
    int64_t nowBehind;                              // now = block timestamp - nowBehind
    std::function<std::string(const Block&)> want;  // "" = valid
  };
  auto valid = [](const Block&) { return std::string(); };
  std::vector<Case> cases = {
      {"one second after the parent", [&](Block& b) { b.Header.Timestamp = parent.Timestamp + 1; },
       nullptr, true, 0, valid},
      {"same second as the parent", [&](Block& b) { b.Header.Timestamp = parent.Timestamp; },
       nullptr, true, 0,
       [&](const Block& b) {
         return fmt::format("block timestamp {} is not greater than previous block timestamp {}",
                            b.Header.Timestamp, parent.Timestamp);
       }},
      {"exactly two hours ahead of now", nullptr, nullptr, true, 7200, valid},
      {"two hours and a second ahead of now", nullptr, nullptr, true, 7201,
       [](const Block& b) {
         return fmt::format("block timestamp {} is too far in the future (now: {})",
                            b.Header.Timestamp, b.Header.Timestamp - 7201);
       }},
      {"hash above its target", nullptr,
       [](Block& b) {
         // The mined nonce meets the target, and under an easy target the next one may too, so the
         // nonce moves on until a hash misses.
         do ++b.Header.Nonce;
         while (consensus::HashMeetsDifficulty(b.Header.Bits, b.Header.Hash()));
       },
       true, 0,
       [](const Block& b) {
         return fmt::format("block hash {} does not meet difficulty target (bits: {:08x})",
                            Hex(b.Header.Hash()), b.Header.Bits);
       }},
      {"bits printed with leading zero", nullptr, [](Block& b) { b.Header.Bits = 0x03000001; },
       true, 0,
       [](const Block& b) {
         // In the compact form these bits stand for a target of 1, which a hash will not meet in
         // practice. The message must print all eight digits, including the leading zero.
         return fmt::format("block hash {} does not meet difficulty target (bits: 03000001)",
                            Hex(b.Header.Hash()));
       }},
      {"height skips one", [&](Block& b) { b.Header.Height = parent.Height + 2; }, nullptr, true, 0,
       [&](const Block&) {
         return fmt::format("invalid block height: expected {}, got {}", parent.Height + 1,
                            parent.Height + 2);
       }},
      {"previous hash names the grandparent",
       [&](Block& b) { b.Header.PreviousHash = parent.PreviousHash; }, nullptr, true, 0,
       [&](const Block&) {
         return fmt::format("block previous hash mismatch: expected {}, got {}", parentHash,
                            Hex(parent.PreviousHash));
       }},
      {"no parent header", nullptr, nullptr, false, 0,
       [](const Block&) { return std::string("previous header required for non-genesis block"); }},
      {"height 0 with a previous hash", [](Block& b) { b.Header.Height = 0; }, nullptr, false, 0,
       [](const Block&) { return std::string("genesis block must have zero previous hash"); }},
      // At height 0 only the proof of work and the zero previous hash count: neither the parent's
      // timestamp nor the clock is looked at.
      {"height 0 ignores parent and clock",
       [&](Block& b) {
         // At any greater height this block would break two rules: its timestamp equals the
         // parent's, and the clock is 100000 seconds behind it where 7200 is the limit.
         b.Header.Height = 0;
         b.Header.PreviousHash = Hash{};
         b.Header.Timestamp = parent.Timestamp;
       },
       nullptr, true, 100'000, valid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // BuildBlock works out height, bits and timestamp from the parent before tweak runs, so a case
    // changes only the fields it is about.
    Block block = chain_->BuildBlock({}, &parent, c.tweak);
    if (c.after) c.after(block);
    const BlockHeader* prev = c.withParent ? &parent : nullptr;
    // The clock is derived from the block rather than read from the system, which makes the
    // two-hour edge exact: 7200 behind passes and 7201 does not.
    int64_t now = block.Header.Timestamp - c.nowBehind;
    // Worded after the last change, because some messages quote the final hash and bits.
    std::string want = c.want(block);
    EXPECT_EQ(Message(ValidateBlockHeaderAt(block, prev, chain_->params(), now)), want);
    // The full block check must give the same verdict on the header, with a prefix on failure.
    // Where the header is valid, the rest of the block has to pass as well.
    EXPECT_EQ(Message(ValidateBlockAt(block, prev, utxos(), chain_->params(), now)),
              want.empty() ? want : "invalid block header: " + want);
  }
}

TEST_F(ValidationTest, BlockRules) {
  const BlockHeader parent = tip();
  const uint64_t height = parent.Height + 1;
  const int64_t subsidy = BlockSubsidy(height, chain_->params());
  // The wanted messages and the splits below are worked out from this amount, so a changed subsidy
  // is caught here first.
  ASSERT_EQ(subsidy, 5'000'000'000);
  const Coin a = spendable_[0], b = spendable_[1];
  const int64_t fee = 1000;

  // Transactions chosen per case; most blocks carry one that pays a fee.
  const TxRef payA = Pay(a, fee);
  // Spends the same coin as payA; the doubled fee gives it another output value and so another id.
  const TxRef payA2 = Pay(a, 2 * fee);
  const TxRef payBTwice = chain_->Spend({b, b}, {{b.output.Value, miner()}});
  // Its first input is fresh and only its second repeats payA's, so a check that looked at first
  // inputs alone would miss it.
  const TxRef payBThenA = chain_->Spend({b, a}, {{b.output.Value, miner()}});
  // Spends payA's only output, which is not in the UTXO set while both sit in the same block.
  const TxRef child = Pay({{payA->TxID(), 0}, payA->Outputs[0]}, fee);
  const TxRef wrongNet = chain_->Spend({a}, {{a.output.Value, miner()}}, 1, MainnetParams().Net);

  auto setCoinbase = [](Block& blk, const std::function<void(Transaction&)>& change) {
    // Transactions are shared as const, so the coinbase is copied, changed and put back. Run from
    // tweak, the change is picked up by the merkle root that Finish computes; run from after, the
    // caller must redo root and mining.
    Transaction cb = *blk.Txs[0];
    change(cb);
    blk.Txs[0] = std::make_shared<const Transaction>(std::move(cb));
  };
  struct Case {
    const char* name;
    std::vector<TxRef> txs;
    std::function<void(Block&)> tweak;  // before commitment, merkle root and mining
    std::function<void(Block&)> after;  // after mining
    // Works on a copy of the parameters once the block is complete, since a limit of one below the
    // block's weight can only be set when that weight is known.
    std::function<void(ChainParams&, const Block&)> params;
    std::function<std::string(const Block&)> want;  // "" = valid
  };
  auto is = [](std::string s) { return [s](const Block&) { return s; }; };
  std::vector<Case> cases = {
      {"coinbase takes exactly the subsidy beside a fee",
       {payA},
       nullptr,
       nullptr,
       nullptr,
       is("")},
      {"coinbase takes one atom more",
       {payA},
       [&](Block& blk) { setCoinbase(blk, [](Transaction& cb) { cb.Outputs[0].Value += 1; }); },
       nullptr,
       nullptr,
       is(fmt::format("coinbase output {} exceeds maximum reward {} at height {}", subsidy + 1,
                      subsidy, height))},
      {"coinbase claims the fee",
       {payA},
       [&](Block& blk) { setCoinbase(blk, [&](Transaction& cb) { cb.Outputs[0].Value += fee; }); },
       nullptr,
       nullptr,
       is(fmt::format("coinbase output {} exceeds maximum reward {} at height {}", subsidy + fee,
                      subsidy, height))},
      {"subsidy split over two outputs",
       {payA},
       [&](Block& blk) {
         // 4999999993 and 7 add up to the subsidy again, so the block is valid only if the rule
         // sums the outputs. Inserting at position 1 keeps the witness commitment last.
         setCoinbase(blk, [&](Transaction& cb) {
           cb.Outputs[0].Value -= 7;
           cb.Outputs.insert(cb.Outputs.begin() + 1, TxOutput{7, miner()});
         });
       },
       nullptr,
       nullptr,
       is("")},
      // A negative output would make room for another output beyond the subsidy.
      {"coinbase output with a negative value",
       {},
       [&](Block& blk) {
         // 5000000005 and -5 sum to exactly the subsidy. The total alone would pass, so each
         // output's sign has to be checked too.
         setCoinbase(blk, [&](Transaction& cb) {
           cb.Outputs[0].Value += 5;
           cb.Outputs.insert(cb.Outputs.begin() + 1, TxOutput{-5, miner()});
         });
       },
       nullptr,
       nullptr,
       is("coinbase output 1 has negative value -5")},
      // Two maximal outputs wrap a 64-bit sum around to a negative number; the claim must still
      // count as far above the subsidy.
      {"coinbase outputs whose sum overflows",
       {},
       [&](Block& blk) {
         // Twice 2^63-1 is 18446744073709551614. It fits an unsigned 64-bit sum, while a signed
         // one would read -2 and slip under the subsidy.
         setCoinbase(blk, [&](Transaction& cb) {
           cb.Outputs[0].Value = kMax;
           cb.Outputs.insert(cb.Outputs.begin() + 1, TxOutput{kMax, miner()});
         });
       },
       nullptr,
       nullptr,
       is(fmt::format("coinbase output 18446744073709551614 exceeds maximum reward {} at height {}",
                      subsidy, height))},
      {"no transactions",
       {},
       nullptr,
       [](Block& blk) { blk.Txs.clear(); },
       nullptr,
       is("block has no transactions")},
      {"weight one above the maximum",
       {payA},
       nullptr,
       nullptr,
       [](ChainParams& p, const Block& blk) {
         p.MaxBlockWeight = static_cast<int64_t>(blk.Weight()) - 1;
       },
       [](const Block& blk) {
         return fmt::format("block weight {} exceeds maximum {}", blk.Weight(), blk.Weight() - 1);
       }},
      {"weight exactly the maximum",
       {payA},
       nullptr,
       nullptr,
       [](ChainParams& p, const Block& blk) {
         p.MaxBlockWeight = static_cast<int64_t>(blk.Weight());
       },
       is("")},
      {"weight limit 0 means none",
       {payA},
       nullptr,
       nullptr,
       [](ChainParams& p, const Block&) { p.MaxBlockWeight = 0; },
       is("")},
      {"first transaction is not a coinbase",
       {payA},
       [](Block& blk) { blk.Txs.erase(blk.Txs.begin()); },
       nullptr,
       nullptr,
       is("first transaction is not a coinbase")},
      {"second coinbase at position 2",
       {payA},
       [&](Block& blk) {
         // Positions count from 0: the block's own coinbase is 0, payA is 1 and this one is 2.
         blk.Txs.push_back(std::make_shared<const Transaction>(
             primitives::NewCoinbaseTx(height, 1, miner(), 12345)));
       },
       nullptr,
       nullptr,
       is("transaction 2 is a coinbase but is not the first transaction")},
      {"merkle root mismatch",
       {payA},
       nullptr,
       [](Block& blk) {
         // The header changed, so it is mined again; otherwise the proof of work would fail before
         // the merkle root is compared.
         blk.Header.MerkleRoot[0] ^= 1;
         TestChain::Mine(blk.Header);
       },
       nullptr,
       [](const Block& blk) {
         return fmt::format("merkle root mismatch: header has {}, computed {}",
                            Hex(blk.Header.MerkleRoot), Hex(primitives::CalcMerkleRoot(blk.Txs)));
       }},
      // Required above height 0 even though no transaction carries a witness.
      {"no witness commitment",
       {payA},
       [&](Block& blk) { setCoinbase(blk, [](Transaction& cb) { cb.Outputs.pop_back(); }); },
       nullptr,
       nullptr,
       is("coinbase missing required witness commitment output")},
      {"witness commitment over other transactions",
       {payA},
       nullptr,
       [&](Block& blk) {
         // A commitment over the coinbase alone leaves payA out. Finish has already run and would
         // put the right value back, so this case writes the stale one afterwards and redoes only
         // the merkle root and the mining, letting the block reach the commitment check.
         Hash stale = primitives::ComputeWitnessCommitment(std::vector<TxRef>{blk.Txs[0]});
         setCoinbase(blk, [&](Transaction& cb) {
           cb.Outputs.back().ScriptPubKey = primitives::BuildWitnessCommitmentScript(stale);
         });
         blk.Header.MerkleRoot = primitives::CalcMerkleRoot(blk.Txs);
         TestChain::Mine(blk.Header);
       },
       nullptr,
       [](const Block& blk) {
         return fmt::format("witness commitment mismatch: got {}, want {}",
                            Hex(*primitives::ExtractWitnessCommitment(blk.Txs[0])),
                            Hex(primitives::ComputeWitnessCommitment(blk.Txs)));
       }},
      {"two transactions spend one output",
       {payA, payA2},
       nullptr,
       nullptr,
       nullptr,
       is(fmt::format("transaction {} double-spends output within block", Hex(payA2->TxID())))},
      {"one transaction lists an output twice",
       {payBTwice},
       nullptr,
       nullptr,
       nullptr,
       is(fmt::format("transaction {} double-spends output within block", Hex(payBTwice->TxID())))},
      {"second input repeats an earlier transaction's",
       {payA, payBThenA},
       nullptr,
       nullptr,
       nullptr,
       is(fmt::format("transaction {} double-spends output within block", Hex(payBThenA->TxID())))},
      // The set holds only confirmed outputs.
      {"spends an output of the same block",
       {payA, child},
       nullptr,
       nullptr,
       nullptr,
       is(fmt::format("invalid transaction {}: input 0 references non-existent UTXO {}:0",
                      Hex(child->TxID()), Hex(payA->TxID())))},
      {"transaction signed for another network",
       {wrongNet},
       nullptr,
       nullptr,
       nullptr,
       is(fmt::format("invalid transaction {}: input 0 script failure: invalid signature",
                      Hex(wrongNet->TxID())))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block block = chain_->BuildBlock(c.txs, &parent, c.tweak);
    if (c.after) c.after(block);
    // A fresh copy for each case, so a lowered weight limit does not carry over to the next.
    ChainParams params = chain_->params();
    if (c.params) c.params(params, block);
    // Passing the block's own timestamp as the current time keeps the clock rule out of these
    // cases.
    EXPECT_EQ(Message(ValidateBlockAt(block, &parent, utxos(), params, block.Header.Timestamp)),
              c.want(block));
  }
}

TEST_F(ValidationTest, CoinbaseMaturity) {
  const uint64_t h = 2;  // coinbase2_ was created in block 2
  TxRef tx = Pay(coinbase2_, 1000);
  // The height passed in is that of the block that would hold the transaction: 102 is 100 above
  // the coinbase and passes, 101 is only 99 above and fails.
  EXPECT_EQ(Message(ValidateTx(*tx, utxos(), h + 100, chain_->params())), "");
  EXPECT_EQ(
      Message(ValidateTx(*tx, utxos(), h + 99, chain_->params())),
      fmt::format("input 0 spends immature coinbase output (height {}, current {})", h, h + 99));
}

TEST_F(ValidationTest, RelativeHeightLock) {
  const Coin coin = spendable_[2];
  const uint64_t confirmed = 101;
  // The heights in the table are offsets from this one, so the fixture's layout is checked before
  // they are used.
  ASSERT_EQ(utxos().Get(coin.outPoint)->Height, confirmed);
  struct Case {
    const char* name;
    uint32_t version;
    uint32_t sequence;
    uint64_t height;
    uint64_t needs;  // 0 = passes
  };
  // For a coin confirmed at 101, a sequence of 10 is first satisfied at height 111. The cases
  // expected to pass at 110 therefore pass only because the lock does not apply to them.
  for (const Case& c : std::vector<Case>{
           {"ten confirmations reached", 2, 10, confirmed + 10, 0},
           {"one confirmation short", 2, 10, confirmed + 9, 10},
           {"version 3 is held too", 3, 10, confirmed + 9, 10},
           // Only the low 16 bits count; other bits outside the two flags change nothing.
           {"bits above the low 16 ignored", 2, 0x0001000A, confirmed + 9, 10},
           {"version 1 is not held back", 1, 10, confirmed + 9, 0},
           {"bit 22 (time form) is not enforced", 2, 10 | 0x00400000u, confirmed + 9, 0},
           {"bit 31 switches the lock off", 2, 10 | 0x80000000u, confirmed + 9, 0},
           {"sequence 0 needs nothing", 2, 0, confirmed, 0},
       }) {
    SCOPED_TRACE(c.name);
    // Version and sequence go in before signing, so the signature fits each variant and the lock
    // is the only thing that can fail.
    TxRef tx = Pay(coin, 1000, c.version, c.sequence);
    std::string want = c.needs == 0
                           ? ""
                           : fmt::format(
                                 "input 0: BIP-68 relative timelock not satisfied: prevout "
                                 "confirmed at height {}, needs {} confirmations, current "
                                 "height {}",
                                 confirmed, c.needs, c.height);
    EXPECT_EQ(Message(ValidateTx(*tx, utxos(), c.height, chain_->params())), want);
  }
}

TEST_F(ValidationTest, ValueRanges) {
  struct Case {
    const char* name;
    std::vector<int64_t> inputs;  // values of the spent outputs
    std::vector<int64_t> outputs;
    std::string want;
  };
  // In signed 64-bit arithmetic the outputs 1, kMax, kMax would wrap around to -1, which is less
  // than any input. The overflow has to be refused in its own right, as comparing the totals would
  // let it through.
  for (const Case& c : std::vector<Case>{
           {"no inputs", {}, {1}, "transaction has no inputs"},
           {"no outputs", {1000}, {}, "transaction has no outputs"},
           {"zero output", {1000}, {0}, "output 0 has non-positive value 0"},
           {"negative second output", {1000}, {5, -1}, "output 1 has non-positive value -1"},
           // The value rule comes before the overflow rule even when the sum has wrapped.
           {"minimum value after maximum",
            {1000},
            {kMax, kMin},
            fmt::format("output 1 has non-positive value {}", kMin)},
           {"output sum overflows", {1000}, {kMax, 1}, "output value overflow"},
           {"output sum overflows far", {1000}, {1, kMax, kMax}, "output value overflow"},
           {"input sum overflows", {kMax, 1}, {1}, "input value overflow"},
           {"input sum of two maxima", {kMax, kMax}, {1}, "input value overflow"},
           {"inputs one atom short",
            {1000},
            {1001},
            "input value 1000 less than output value 1001"},
           {"inputs short over several",
            {400, 600},
            {500, 501},
            "input value 1000 less than output value 1001"},
           {"equal sums", {400, 600}, {999, 1}, ""},
           {"largest value in and out", {kMax}, {kMax}, ""},
           {"a fee left over", {1000}, {1}, ""},
       }) {
    SCOPED_TRACE(c.name);
    FakeUTXOs fake;
    std::vector<Coin> coins;
    // Each value becomes a separate coin paying the miner script, so Spend can sign for amounts
    // that no chain could hold. On testnet it adds no output of its own, and both sums are exactly
    // those listed.
    for (int64_t v : c.inputs) coins.push_back(fake.Add(v, miner()));
    std::vector<TxOutput> outputs;
    for (int64_t v : c.outputs) outputs.push_back({v, miner()});
    TxRef tx = chain_->Spend(coins, outputs);
    // The coins sit at height 1 and are not coinbases, so maturity plays no part at height 10.
    EXPECT_EQ(Message(ValidateTx(*tx, fake, 10, chain_->params())), c.want);
  }
}

TEST_F(ValidationTest, SignaturesAreBoundToTheNetwork) {
  const Coin coin = spendable_[3];
  // Only Net differs between the two parameter sets, so a changed verdict can come from nothing
  // else.
  ChainParams otherNet = chain_->params();  // testnet with mainnet's Net
  otherNet.Net = MainnetParams().Net;
  ASSERT_NE(otherNet.Net, chain_->params().Net);
  const uint64_t height = 102;

  TxRef forTestnet = Pay(coin, 1000);
  TxRef forMainnet =
      chain_->Spend({coin}, {{coin.output.Value - 1000, miner()}}, 1, MainnetParams().Net);
  const std::string bad = "input 0 script failure: invalid signature";
  // Both transactions are valid on their own network and refused on the other, which rules out a
  // check that ignores Net as well as one that refuses everything.
  EXPECT_EQ(Message(ValidateTx(*forTestnet, utxos(), height, chain_->params())), "");
  EXPECT_EQ(Message(ValidateTx(*forTestnet, utxos(), height, otherNet)), bad);
  EXPECT_EQ(Message(ValidateTx(*forMainnet, utxos(), height, otherNet)), "");
  EXPECT_EQ(Message(ValidateTx(*forMainnet, utxos(), height, chain_->params())), bad);

  // Every input is looked up before the first script runs: a missing second input is reported
  // ahead of the first input's bad signature.
  Coin missing{{Hash{}, 7}, coin.output};
  // Signing for the other network spoils the first input as well. With two faults in one
  // transaction, the message shows which check comes first.
  TxRef both = chain_->Spend({coin, missing}, {{1, miner()}}, 1, MainnetParams().Net);
  EXPECT_EQ(Message(ValidateTx(*both, utxos(), height, chain_->params())),
            fmt::format("input 1 references non-existent UTXO {}:7", Hex(Hash{})));
}

TEST_F(ValidationTest, AdministrationFee) {
  ChainParams params = AdminParams();
  ASSERT_FALSE(params.AdminScript().empty());
  const Bytes admin = params.AdminScript();
  const std::string to = fmt::format("of 10 atoms to {}", MainnetParams().AdminAddress);
  // A chain of its own, because the shared one runs without the fee. It holds nothing beyond its
  // genesis block, so the blocks below have height 1.
  TestChain adminChain(params);
  const BlockHeader parent = adminChain.chain().BestHeader();
  const Bytes miner = adminChain.minerScript();

  // The coinbase as built pays [miner, administration fee, witness commitment].
  auto coinbase = [&](const std::function<void(std::vector<TxOutput>&)>& change) {
    // The change is copied into the returned function because that function runs later, inside
    // BuildBlock, when the temporary passed in here is gone.
    return [&, change](Block& blk) { blk.Txs[0] = WithOutputs(blk.Txs[0], change); };
  };
  const std::string noCoinbaseFee = "coinbase missing required admin fee output " + to;
  struct BlockCase {
    const char* name;
    std::function<void(Block&)> tweak;
    std::string want;
  };
  for (const BlockCase& c : std::vector<BlockCase>{
           {"fee of exactly 10 atoms", nullptr, ""},
           {"fee of 11 atoms", coinbase([](auto& outs) {
              // The reward gives up the atom that the fee gains, so the total stays at the
              // subsidy. The case shows that 10 is a minimum rather than an exact amount.
              ++outs[1].Value;
              --outs[0].Value;
            }),
            ""},
           {"no fee output", coinbase([](auto& outs) { outs.erase(outs.begin() + 1); }),
            noCoinbaseFee},
           {"fee of 9 atoms", coinbase([](auto& outs) { --outs[1].Value; }), noCoinbaseFee},
           {"fee paid to another script",
            coinbase([&](auto& outs) { outs[1].ScriptPubKey = miner; }), noCoinbaseFee},
       }) {
    SCOPED_TRACE(c.name);
    // The tweak runs before Finish, so commitment, merkle root and proof of work fit the altered
    // coinbase and the fee rule alone decides.
    Block block = adminChain.BuildBlock({}, &parent, c.tweak);
    EXPECT_EQ(Message(ValidateBlockAt(block, &parent, adminChain.chain().utxoSet(), params,
                                      block.Header.Timestamp)),
              c.want);
  }

  // Every transaction pays it too, whatever else it pays.
  FakeUTXOs fake;
  const Coin coin = fake.Add(1000, miner);
  // 990 and the added 10 use up the coin's 1000 atoms, leaving nothing to the block. The
  // administration output on its own meets the rule.
  const TxRef paid = adminChain.Spend({coin}, {{990, miner}});  // adds the 10-atom fee output
  ASSERT_EQ(paid->Outputs.back(), (TxOutput{10, admin}));
  const std::string noTxFee = "transaction missing required admin fee output " + to;
  struct TxCase {
    const char* name;
    TxRef tx;
    std::string want;
  };
  // The altered copies are not signed again, so their signatures are wrong too. That the fee is
  // what gets reported shows it is checked ahead of the scripts.
  for (const TxCase& c : std::vector<TxCase>{
           {"fee of exactly 10 atoms", paid, ""},
           {"no fee output", WithOutputs(paid, [](auto& outs) { outs.pop_back(); }), noTxFee},
           {"fee of 9 atoms", WithOutputs(paid, [](auto& outs) { --outs.back().Value; }), noTxFee},
           {"fee paid to another script",
            WithOutputs(paid, [&](auto& outs) { outs.back().ScriptPubKey = miner; }), noTxFee},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(ValidateTx(*c.tx, fake, 10, params)), c.want);
  }

  // Inside a block the missing fee is reported with the transaction's id.
  FakeUTXOs withChain(&adminChain.chain().utxoSet());
  // This set falls back to the chain's own, so a made-up coin can be spent in a block that is
  // otherwise checked against real outputs.
  const Coin inBlock = withChain.Add(1000, miner);
  TxRef unpaid =
      WithOutputs(adminChain.Spend({inBlock}, {{990, miner}}), [](auto& outs) { outs.pop_back(); });
  Block block = adminChain.BuildBlock({unpaid}, &parent);
  EXPECT_EQ(Message(ValidateBlockAt(block, &parent, withChain, params, block.Header.Timestamp)),
            fmt::format("invalid transaction {}: {}", Hex(unpaid->TxID()), noTxFee));

  // On testnet the rule is off: a transaction without any administration output passes.
  ASSERT_TRUE(TestnetParams().AdminScript().empty());
  FakeUTXOs testnetCoins;
  const Coin plain = testnetCoins.Add(1000, chain_->minerScript());
  TxRef noFee = chain_->Spend({plain}, {{1000, chain_->minerScript()}});
  // Confirms that Spend added nothing; a hidden fee output would make the next check meaningless.
  ASSERT_EQ(noFee->Outputs.size(), 1u);
  EXPECT_EQ(Message(ValidateTx(*noFee, testnetCoins, 10, TestnetParams())), "");
}

}  // namespace
}  // namespace dvnt::chain

namespace dvnt::chain {
namespace {

// The script checks of a block run on a pool, started while the rest of the block is still being
// read, yet the failure reported is still the first in block order, with the same precedence of
// rules as a transaction-by-transaction walk.
TEST_F(ValidationTest, FirstFailureInBlockOrderDespiteParallelScriptChecks) {
  FakeUTXOs fakes(&utxos());
  std::vector<Coin> coins;
  for (int i = 0; i < 40; ++i) coins.push_back(fakes.Add(1000, miner()));
  // Flipping one bit gives a Net that is sure to differ from the chain's, which is enough to make
  // the signatures invalid.
  const uint32_t other_net = chain_->params().Net ^ 1;
  // Transaction i spends coin i and no other, so the forty do not conflict and each can fail only
  // through its own fault.
  auto good = [&](int i) { return chain_->Spend({coins[i]}, {{900, miner()}}); };
  auto bad_sig = [&](int i) { return chain_->Spend({coins[i]}, {{900, miner()}}, 1, other_net); };
  auto missing = [&](int i) {
    Coin nowhere = coins[i];
    // The id stays that of a known coin while the index moves out of range, so only a lookup on
    // both parts misses it.
    nowhere.outPoint.Index += 1000;
    return chain_->Spend({nowhere}, {{900, miner()}});
  };
  auto overspend = [&](int i, bool bad) {
    // Pays 1001 out of a coin of 1000. With bad set, the signature is wrong as well, which gives
    // one transaction two faults to rank.
    return chain_->Spend({coins[i]}, {{1001, miner()}}, 1,
                         bad ? std::optional(other_net) : std::nullopt);
  };
  const std::string sig_failure = ": input 0 script failure: invalid signature";

  struct Case {
    const char* name;
    std::function<TxRef(int)> make;  // builds transaction i
    int failing;                     // the transaction the failure must name (block position - 1)
    std::string suffix;
  } cases[] = {
      {"two bad scripts: the earlier wins",
       [&](int i) { return i == 24 || i == 31 ? bad_sig(i) : good(i); }, 24, sig_failure},
      {"a missing input before a bad script",
       [&](int i) { return i == 5    ? missing(i)
                           : i == 30 ? bad_sig(i)
                                     : good(i); }, 5,
       ": input 0 references non-existent UTXO "},
      {"a bad script before a missing input",
       [&](int i) { return i == 5    ? bad_sig(i)
                           : i == 30 ? missing(i)
                                     : good(i); }, 5, sig_failure},
      {"a script failure outranks the same transaction's amounts",
       [&](int i) { return i == 7 ? overspend(i, true) : good(i); }, 7, sig_failure},
      {"amounts fail once the scripts pass",
       [&](int i) { return i == 7    ? overspend(i, false)
                           : i == 20 ? bad_sig(i)
                                     : good(i); }, 7,
       ": input value 1000 less than output value 1001"},
  };
  BlockHeader parent = tip();
  util::ThreadPool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TxRef> txs;
    for (int i = 0; i < 40; ++i) txs.push_back(c.make(i));
    Block block = chain_->BuildBlock(txs, &parent);
    // The comparison below covers only this prefix, so the wanted text for a missing input can
    // stop before the outpoint it names.
    std::string want = "invalid transaction " + Hex(txs[c.failing]->TxID()) + c.suffix;
    // First without a pool, to fix the answer that the rounds with threads must repeat.
    std::string msg =
        Message(ValidateBlockAt(block, &parent, fakes, chain_->params(), block.Header.Timestamp));
    EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
    // Several rounds on a pool: the order in which its threads finish differs from run to run.
    for (int round = 0; round < 5; ++round) {
      // A new validation for each round, all sharing one pool, so the later rounds meet threads
      // that have already done work.
      BlockValidation validation(block, chain_->params(), &pool);
      Status st = validation.Start(&parent, fakes, block.Header.Timestamp);
      // Start succeeds even though the block holds a bad transaction, including one with a missing
      // input; such failures come out of Finish.
      ASSERT_TRUE(st.has_value()) << Message(st);
      msg = Message(validation.Finish());
      EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
    }
  }
}

// Large transactions are checked in runs of inputs on several threads; the failure reported is
// still the first input in block order.
TEST_F(ValidationTest, FirstFailingInputInBlockOrderAcrossRunsOfInputs) {
  FakeUTXOs fakes(&utxos());
  std::vector<Coin> coins;
  for (int i = 0; i < 80; ++i) coins.push_back(fakes.Add(1000, miner()));
  // Two transactions of 40 inputs each, with the signatures of the given inputs spoiled.
  auto spend = [&](int first, std::vector<size_t> spoiled) {
    // Each call takes 40 neighbouring coins, 40000 atoms in all, and pays out 39000. The calls
    // start at 0 and 40, so the two transactions share no coin.
    std::vector<Coin> in(coins.begin() + first, coins.begin() + first + 40);
    auto tx = std::make_shared<primitives::Transaction>(*chain_->Spend(in, {{39000, miner()}}));
    // Byte 0 of the script sig is the push length of the signature, so byte 10 lies within the
    // signature itself. The flip keeps lengths and layout, and only the chosen inputs are spoiled.
    for (size_t k : spoiled) tx->Inputs[k].ScriptSig[10] ^= 1;  // inside the signature's r
    return primitives::TxRef(tx);
  };
  struct Case {
    const char* name;
    // The order within a list has no meaning: 33 is spoiled before 2, and 2 is still the input to
    // be reported.
    std::vector<size_t> spoiledA, spoiledB;
    size_t wantInput;  // of the first transaction whose list is not empty
  } cases[] = {
      {"a late run of the first transaction before the second's first input", {37}, {0}, 37},
      {"two runs of one transaction: the earlier input wins", {33, 2}, {}, 2},
      {"only the second transaction", {}, {20}, 20},
  };
  util::ThreadPool pool(3);
  const BlockHeader parent = tip();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TxRef a = spend(0, c.spoiledA);
    const TxRef b = spend(40, c.spoiledB);
    Block block = chain_->BuildBlock({a, b}, &parent);
    // Transaction a comes first in the block, so its fault wins whenever it has one, even at input
    // 37 against input 0 of b.
    const TxRef& failing = c.spoiledA.empty() ? b : a;
    // Stops before the reason for the script failure, because a spoiled signature may be refused
    // in more than one way.
    const std::string want = fmt::format("invalid transaction {}: input {} script failure",
                                         Hex(failing->TxID()), c.wantInput);
    // Threads may finish the runs in another order each time; repeating raises the chance that a
    // later input fails first.
    for (int round = 0; round < 5; ++round) {
      BlockValidation validation(block, chain_->params(), &pool);
      Status st = validation.Start(&parent, fakes, block.Header.Timestamp);
      ASSERT_TRUE(st.has_value()) << Message(st);
      std::string msg = Message(validation.Finish());
      EXPECT_EQ(msg.substr(0, want.size()), want) << msg;
    }
  }
}

// A block that Start refuses keeps that answer: Finish repeats it rather than reporting success.
TEST_F(ValidationTest, FinishRepeatsStartsRefusal) {
  const BlockHeader parent = tip();
  Block block = chain_->BuildBlock({}, &parent);
  // The flipped bit is followed by mining, so the header's proof of work holds and Start gets as
  // far as the merkle root.
  block.Header.MerkleRoot[0] ^= 1;
  TestChain::Mine(block.Header);
  util::ThreadPool pool(2);
  BlockValidation validation(block, chain_->params(), &pool);
  const std::string refusal = Message(validation.Start(&parent, utxos(), block.Header.Timestamp));
  // A search is enough here because the full message also quotes two hashes. The next check
  // compares the whole text.
  EXPECT_NE(refusal.find("merkle root mismatch"), std::string::npos) << refusal;
  // A caller that looks only at the result of Finish must still see the refusal.
  EXPECT_EQ(Message(validation.Finish()), refusal);
}

}  // namespace
}  // namespace dvnt::chain
