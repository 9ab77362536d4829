/*
 * Checks the merkle roots over transaction ids and witness ids, and the witness commitment built
 * on the latter. Expected roots are assembled by hand from pair hashes, so the tree code is
 * compared with its definition and not with itself. The commitment is then followed through its
 * output script: first the script's layout, then which output of a coinbase it is read back from.
 */
#include "primitives/merkle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/hash.h"
#include "test_helpers.h"

namespace dvnt::primitives {
namespace {

using testing::CoinbaseTx;
using testing::FilledHash;
using testing::Ref;
using testing::Repeat;
using testing::SimpleTx;
using testing::WitnessTx;

// Parent of two entries: the double hash of left's 32 bytes followed by right's, so swapping the
// arguments gives a different result.
dvnt::Hash Node(const dvnt::Hash& left, const dvnt::Hash& right) {
  Bytes pair(left.begin(), left.end());
  pair.insert(pair.end(), right.begin(), right.end());
  return crypto::DoubleSHA3256(pair);
}

std::vector<TxRef> DistinctTxs(size_t n) {
  std::vector<TxRef> txs;
  // The seed starts at 1 and wraps with uint8_t, so transactions begin to repeat once n exceeds
  // 256.
  for (size_t i = 0; i < n; ++i) txs.push_back(Ref(SimpleTx(static_cast<uint8_t>(i + 1))));
  return txs;
}

TEST(MerkleTest, RootOfTransactionIds) {
  EXPECT_EQ(CalcMerkleRoot({}), dvnt::Hash{});

  const auto txs = DistinctTxs(5);
  std::vector<dvnt::Hash> id;
  for (const TxRef& tx : txs) id.push_back(tx->TxID());

  // A single leaf is the root itself, with no hashing.
  EXPECT_EQ(CalcMerkleRoot(std::span(txs).first(1)), id[0]);
  EXPECT_EQ(CalcMerkleRoot(std::span(txs).first(2)), Node(id[0], id[1]));
  // An odd level pairs its last entry with itself.
  EXPECT_EQ(CalcMerkleRoot(std::span(txs).first(3)), Node(Node(id[0], id[1]), Node(id[2], id[2])));
  // Five leaves: odd on the first level and again on the second.
  const dvnt::Hash ee = Node(id[4], id[4]);
  // Level sizes go 5, 3, 2, 1: the fifth id pairs with itself to give ee, and ee, now third of
  // three, pairs with itself again.
  EXPECT_EQ(CalcMerkleRoot(txs), Node(Node(Node(id[0], id[1]), Node(id[2], id[3])), Node(ee, ee)));
}

TEST(MerkleTest, WitnessRootUsesZeroForTheCoinbase) {
  const TxRef coinbase = Ref(CoinbaseTx());
  const TxRef spend = Ref(WitnessTx());
  EXPECT_EQ(CalcWitnessMerkleRoot({}), dvnt::Hash{});
  EXPECT_EQ(CalcWitnessMerkleRoot(std::vector<TxRef>{coinbase}), dvnt::Hash{});
  // The coinbase's leaf is zero whatever its content, so the commitment can sit in a coinbase
  // output without depending on itself.
  EXPECT_EQ(CalcWitnessMerkleRoot(std::vector<TxRef>{coinbase, spend}),
            Node(dvnt::Hash{}, spend->WTxID()));
  EXPECT_NE(CalcMerkleRoot(std::vector<TxRef>{coinbase, spend}),
            CalcWitnessMerkleRoot(std::vector<TxRef>{coinbase, spend}));
}

TEST(MerkleTest, CommitmentHashesWitnessRootWithZeroReservedValue) {
  const TxRef coinbase = Ref(CoinbaseTx());
  const TxRef spend = Ref(WitnessTx());
  // A lone coinbase has a zero witness root; with the 32 zero reserved bytes after it, the hashed
  // input is 64 zero bytes.
  EXPECT_EQ(ComputeWitnessCommitment(std::vector<TxRef>{coinbase}),
            crypto::DoubleSHA3256(Bytes(64, 0)));
  const std::vector<TxRef> block = {coinbase, spend};
  EXPECT_EQ(ComputeWitnessCommitment(block), Node(CalcWitnessMerkleRoot(block), dvnt::Hash{}));
}

TEST(WitnessCommitmentTest, ScriptIsHeaderThenCommitment) {
  const dvnt::Hash c = FilledHash(0xC3);
  const Bytes script = BuildWitnessCommitmentScript(c);
  ASSERT_EQ(script.size(), 38u);
  // 0x24 is 36, the number of bytes after it: the last four header bytes plus the 32-byte hash,
  // giving 38 in total.
  EXPECT_EQ(Bytes(script.begin(), script.begin() + 6), (Bytes{0x6A, 0x24, 0xAA, 0x21, 0xA9, 0xED}));
  EXPECT_EQ(Bytes(script.begin() + 6, script.end()), Bytes(c.begin(), c.end()));
}

TEST(WitnessCommitmentTest, ExtractionRules) {
  const dvnt::Hash first = FilledHash(0x01);
  const dvnt::Hash second = FilledHash(0x02);
  auto coinbase_with = [](std::vector<Bytes> scripts) {
    Transaction tx = CoinbaseTx();
    // Scripts are added after the outputs CoinbaseTx already has, and the "no commitment output"
    // case shows that those do not match by themselves.
    for (Bytes& s : scripts) tx.Outputs.push_back(TxOutput{0, std::move(s)});
    return tx;
  };
  Bytes longer = BuildWitnessCommitmentScript(first);
  longer.push_back(0x99);
  Bytes short_one = BuildWitnessCommitmentScript(first);
  short_one.pop_back();
  Bytes wrong_header = BuildWitnessCommitmentScript(first);
  // Changes only the last of the six header bytes, so a check that stops earlier would wrongly
  // accept it.
  wrong_header[5] = 0xEE;

  const struct {
    const char* name;
    Transaction tx;
    std::optional<dvnt::Hash> want;
  } cases[] = {
      {"one commitment", coinbase_with({BuildWitnessCommitmentScript(first)}), first},
      {"the later of two wins",
       coinbase_with({BuildWitnessCommitmentScript(first), BuildWitnessCommitmentScript(second)}),
       second},
      {"later non-matching output does not hide an earlier match",
       coinbase_with({BuildWitnessCommitmentScript(first), Repeat(0x51, 40)}), first},
      {"longer than 38 bytes still matches", coinbase_with({longer}), first},
      {"37 bytes with the prefix", coinbase_with({short_one}), std::nullopt},
      {"wrong header byte", coinbase_with({wrong_header}), std::nullopt},
      {"no commitment output", CoinbaseTx(), std::nullopt},
      {"no outputs", Transaction{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractWitnessCommitment(&c.tx), c.want) << c.name;

  // Both ways of passing a transaction, raw pointer and TxRef, take null as having no commitment.
  EXPECT_EQ(ExtractWitnessCommitment(nullptr), std::nullopt);
  EXPECT_EQ(ExtractWitnessCommitment(TxRef{}), std::nullopt);
  EXPECT_EQ(ExtractWitnessCommitment(Ref(cases[0].tx)), first);
}

}  // namespace
}  // namespace dvnt::primitives
