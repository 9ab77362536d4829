// Transaction and pool methods over HTTP: admission with its refusals, the pool's summary and
// listing, and the fee-rate estimate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/rpc_fixture.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using rpc::Json;
using util::ToHex;

// A chain whose first two coinbases are spendable.
struct Funded {
  RpcHarness h;
  Coin a, b;
  Funded() {
    a = TestChain::CoinbaseCoin(h.tc().AddBlock());
    b = TestChain::CoinbaseCoin(h.tc().AddBlock());
    // The blocks come after b, the younger of the two coinbases, so by the time b is buried deep
    // enough to be spent, a is too.
    h.tc().AddBlocks(100);
  }
};

TEST(TxMethodsTest, SendRawTransaction) {
  Funded f;
  RpcHarness& h = f.h;
  TestChain& tc = h.tc();
  // The call carries no fee; it is what the inputs hold beyond the outputs, here 2000, and the
  // pool must report the same figure below.
  auto tx = tc.Spend({f.a}, {{f.a.output.Value - 2000, tc.minerScript()}});
  const std::string hex = ToHex(tx->Serialize());
  EXPECT_EQ(h.Result("sendrawtransaction", {hex + "ffff"}), ToHex(tx->TxID()));  // tail ignored
  EXPECT_EQ(h.pool().FeeOf(tx->TxID())->Fee, 2000);
  // The first send had two extra bytes and this one has none, yet it counts as a duplicate: the
  // pool knows the transaction by its id, not by the text that was submitted.
  EXPECT_EQ(h.Error("sendrawtransaction", {hex}),
            (rpc::RpcError{-26, "transaction rejected: transaction already in mempool"}));

  // A child of the pooled transaction takes its input value from the pool, and validation
  // against the confirmed set then refuses it.
  Coin change{{tx->TxID(), 0}, tx->Outputs[0]};
  auto child = tc.Spend({change}, {{change.output.Value - 1000, tc.minerScript()}});
  rpc::RpcError err = h.Error("sendrawtransaction", {ToHex(child->Serialize())});
  // Code -26 rather than -25 shows that the input lookup succeeded; -25 is the answer for an
  // outpoint found in neither the chain nor the pool.
  EXPECT_EQ(err.code, -26);
  EXPECT_THAT(err.message, ::testing::StartsWith("transaction rejected: "));

  // A fee of 0 passes the totals and is judged by validation and the pool.
  auto no_fee = tc.Spend({f.b}, {{f.b.output.Value, tc.minerScript()}});
  // Spends f.b because f.a is already used by the pooled transaction, so a refusal here could not
  // come from a conflict.
  EXPECT_EQ(h.Result("sendrawtransaction", {ToHex(no_fee->Serialize())}), ToHex(no_fee->TxID()));
  // The two are tx and no_fee; the refused child must leave nothing behind.
  EXPECT_EQ(h.pool().Count(), 2u);
}

// Admission applies the pool's policy: a transaction over the pool's weight limit is refused
// with the policy's message; the same spend without its padding is admitted.
TEST(TxMethodsTest, SendRawTransactionAppliesThePoolPolicy) {
  Funded f;
  RpcHarness& h = f.h;
  TestChain& tc = h.tc();
  const auto tx = tc.Spend({f.a}, {{f.a.output.Value - 2000, tc.minerScript()}});
  primitives::Transaction heavy = *tx;
  // A witness byte weighs one unit, so this item alone fills the limit of 400000 and the rest of
  // the transaction takes it over.
  heavy.Inputs[0].Witness = {Bytes(400'000, 0x01)};  // a P2PKH spend never reads it
  EXPECT_EQ(
      h.Error("sendrawtransaction", {ToHex(heavy.Serialize())}),
      (rpc::RpcError{-26, "transaction rejected: tx weight " + std::to_string(heavy.Weight()) +
                              " exceeds policy limit 400000"}));
  EXPECT_EQ(h.pool().Count(), 0u);
  // Spending the same coin now succeeds, so the refusal above did not leave f.a marked as spent.
  EXPECT_EQ(h.Result("sendrawtransaction", {ToHex(tx->Serialize())}), ToHex(tx->TxID()));
}

TEST(TxMethodsTest, SendRawTransactionRefusals) {
  Funded f;
  RpcHarness& h = f.h;
  TestChain& tc = h.tc();
  // Only the first byte of the hash is set, which is why the expected message prints "ab", then 62
  // zeros, then the output index 3.
  const primitives::OutPoint unknown{Hash{0xab}, 3};
  // The first input is known and the second is not, so every input has to be looked up. The
  // unknown coin borrows f.a's output only to give Spend something to work with.
  auto orphan = tc.Spend({f.a, Coin{unknown, f.a.output}}, {{1000, tc.minerScript()}});
  // One unit over the input is the smallest overspend; spending exactly the input is accepted in
  // SendRawTransaction.
  auto greedy = tc.Spend({f.a}, {{f.a.output.Value + 1, tc.minerScript()}});
  // Output values whose sum passes the 64-bit range must not wrap into a small total.
  auto huge = tc.Spend({f.a}, {{INT64_MAX, tc.minerScript()}, {INT64_MAX, tc.minerScript()}});
  // The rows follow the stages of a submission: parameter, hex, decoding, input lookup, totals.
  // "0100" is valid hex but only two bytes, so it fails in decoding. In the last row, adding
  // INT64_MAX twice in 64 bits would wrap to -2, which would look smaller than the input.
  const struct {
    Json params;
    rpc::RpcError want;
  } cases[] = {
      {Json::array(), {-32602, "hex string required"}},
      {{5}, {-32602, "parameter must be a hex string"}},
      {{"abc"}, {-32602, "invalid hex: odd length hex string"}},
      {{"0100"}, {-32602, "failed to decode transaction: data too short for deserialization"}},
      {{ToHex(orphan->Serialize())},
       {-25, "transaction references unknown UTXO ab" + std::string(62, '0') + ":3"}},
      {{ToHex(greedy->Serialize())}, {-26, "transaction spends more than it references"}},
      {{ToHex(huge->Serialize())}, {-26, "transaction spends more than it references"}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Error("sendrawtransaction", c.params), c.want);
  // The rows share one chain and reuse f.a, which works only because none of them is admitted.
  EXPECT_EQ(h.pool().Count(), 0u);
}

TEST(TxMethodsTest, SendRawTransactionRelaysWhenThereArePeers) {
  std::vector<Hash> relayed;
  HarnessSetup setup;
  // The count stays at 0 and the relay expected below still happens, so this number does not hold
  // back broadcastTx.
  setup.peers.peerCount = [] { return int64_t{0}; };
  // The callback keeps a reference to relayed, which is declared before the harness and so
  // outlives it.
  setup.peers.broadcastTx = [&](const primitives::TxRef& tx) { relayed.push_back(tx->TxID()); };
  RpcHarness h(std::move(setup));
  Coin coin = TestChain::CoinbaseCoin(h.tc().AddBlock());
  h.tc().AddBlocks(100);
  auto tx = h.tc().Spend({coin}, {{coin.output.Value - 500, h.tc().minerScript()}});
  h.Result("sendrawtransaction", {ToHex(tx->Serialize())});
  EXPECT_EQ(relayed, std::vector<Hash>{tx->TxID()});
  EXPECT_EQ(h.Error("sendrawtransaction", {ToHex(tx->Serialize())}).code, -26);
  // The refused resubmission must not be announced a second time.
  EXPECT_EQ(relayed.size(), 1u);
}

// Pooled transactions of chosen fee rates (the pool takes them without looking at their inputs).
void PoolRates(mempool::TxPool& pool, std::initializer_list<int64_t> rates) {
  // Gives each transaction its own outpoint, so that ids differ and no two spend the same output.
  // It restarts on every call, so a second call on the same pool would repeat the outpoints.
  uint8_t n = 0;
  for (int64_t rate : rates) {
    primitives::Transaction tx;
    tx.Version = 1;
    tx.Inputs.push_back({{Hash{++n}, 0}, {}, 0xFFFFFFFF, {}});
    tx.Outputs.push_back({1000, {0x51}});
    // Virtual size is a quarter of the weight, rounded up: a weight of 241 gives (241 + 3) / 4 =
    // 61. Multiplying the rate by it makes the pool's division exact, so the rate comes back
    // unrounded.
    const int64_t vsize = (static_cast<int64_t>(tx.Weight()) + 3) / 4;
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(pool.Add(std::make_shared<const primitives::Transaction>(tx), rate * vsize));
    ASSERT_EQ(pool.FeeOf(tx.TxID())->FeeRate, rate);
  }
}

TEST(TxMethodsTest, MempoolInfoAndListing) {
  RpcHarness h;
  EXPECT_EQ(h.Result("getmempoolinfo"), Json({{"size", 0},
                                              {"bytes", 0},
                                              {"usage", 0},
                                              {"totalfee", 0},
                                              {"minfeerate", 0},
                                              {"maxfeerate", 0},
                                              {"meanfeerate", 0},
                                              {"minrelaytxfee", 1},
                                              {"fullrbf", true},
                                              {"packagerelay", true}}));
  // The form of the listing depends on the flag even when the pool is empty: an array of ids
  // without it, an object keyed by id with it.
  EXPECT_EQ(h.Result("getrawmempool"), Json::array());
  EXPECT_EQ(h.Result("getrawmempool", {true}), Json::object());

  PoolRates(h.pool(), {3, 7, 5});
  Json info = h.Result("getmempoolinfo");
  // The expected total and ids are read back from the pool, as the fees depend on the size of the
  // transactions PoolRates builds.
  int64_t total = 0;
  std::vector<std::string> ids;
  for (const auto& tx : h.pool().GetAll()) {
    total += h.pool().FeeOf(tx->TxID())->Fee;
    ids.push_back(ToHex(tx->TxID()));
  }
  EXPECT_EQ(info["size"], 3);
  EXPECT_EQ(info["bytes"], h.pool().Size());
  EXPECT_EQ(info["usage"], h.pool().MemoryUsage());
  EXPECT_EQ(info["totalfee"], total);
  EXPECT_EQ(info["minfeerate"], 3);
  EXPECT_EQ(info["maxfeerate"], 7);
  EXPECT_EQ(info["meanfeerate"], total / 3);

  // The listing promises no order, so the ids are compared as a set.
  Json listed = h.Result("getrawmempool", {false});
  EXPECT_THAT(listed.get<std::vector<std::string>>(), ::testing::UnorderedElementsAreArray(ids));
  Json verbose = h.Result("getrawmempool", {1});  // a number counts as true
  ASSERT_EQ(verbose.size(), 3u);
  for (const auto& tx : h.pool().GetAll()) {
    const Json& entry = verbose[ToHex(tx->TxID())];
    EXPECT_EQ(entry["size"], tx->TotalSize());
    EXPECT_GT(entry["time"].get<int64_t>(), 1'700'000'000);
  }
  // The string "true" does not switch to the verbose form, unlike the number 1 above.
  EXPECT_EQ(h.Result("getrawmempool", {"true"}).type(), Json::value_t::array);
}

TEST(TxMethodsTest, EstimateSmartFee) {
  RpcHarness h;
  // An empty pool yields the floor rate of 1, and a missing target is taken as 6 blocks.
  EXPECT_EQ(h.Result("estimatesmartfee"), Json({{"feerate", 1}, {"blocks", 6}}));
  EXPECT_EQ(h.Result("estimatesmartfee", {2}), Json({{"feerate", 1}, {"blocks", 2}}));
  PoolRates(h.pool(), {4, 1, 5, 3, 2});
  // From the highest down the pool holds 5, 4, 3, 2, 1. Targets 1 to 3 get the second rate, 4 and
  // 6 the middle one, 12 and 24 the fourth, 100 and 1008 the lowest. Unusable targets (0, 2000,
  // "abc", true, null) are answered as 6, and "blocks" reports that 6 instead of the input; the
  // numeric string "12" is accepted.
  const struct {
    Json target;
    int64_t feerate;
    int64_t blocks;
  } cases[] = {
      {1, 4, 1},     {2, 4, 2},     {3, 4, 3},       {6, 3, 6},       {4, 3, 4},
      {24, 2, 24},   {100, 1, 100}, {1008, 1, 1008}, {0, 3, 6},       {2000, 3, 6},
      {"abc", 3, 6}, {"12", 2, 12}, {true, 3, 6},    {nullptr, 3, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.Result("estimatesmartfee", {c.target}),
              Json({{"feerate", c.feerate}, {"blocks", c.blocks}}))
        << c.target.dump();
  }
  // A rate below 1 is raised to 1.
  RpcHarness zero;
  // A separate harness keeps the rates pooled above out of the estimate; with both entries at 0,
  // whichever is picked needs raising.
  PoolRates(zero.pool(), {0, 0});
  EXPECT_EQ(zero.Result("estimatesmartfee", {1}), Json({{"feerate", 1}, {"blocks", 1}}));
}

}  // namespace
}  // namespace dvnt::testing
