// Taproot key-path spending: Blockchain::ProcessBlock of blocks holding 1000 P2TR key-path spends
// each, on a testnet chain in a temporary store; the key-path check of one input on its own
// (signature hash and verification, sub-hashes shared per transaction); and the bare BIP 340
// verification that bounds both; and a hostile script-path spend whose leaf asks for one failing
// signature check per five bytes, judged with and without the pool's budget of checks. Each
// reports per second: blocks and spends, checks, or verifications.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_blocks.h"
#include "chain/blockchain.h"
#include "chain/params.h"
#include "chain/policy.h"
#include "chain/script.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/taproot.h"

namespace {

using dvnt::Bytes;
using dvnt::ByteView;
using dvnt::bench::BuildBlock;
using dvnt::bench::Coin;
using dvnt::bench::Must;
using dvnt::bench::OutputsOf;
using dvnt::bench::SpendInGroups;
using dvnt::bench::SpendP2TRKeyPath;
using dvnt::bench::SpendP2WPKH;
using dvnt::bench::TaprootKey;
using dvnt::bench::TempStore;
using dvnt::primitives::Block;
using dvnt::primitives::BlockHeader;
using dvnt::primitives::TxOutput;
using dvnt::primitives::TxRef;

constexpr int kSpendsPerBlock = 1000;
constexpr int kBlocks = 20;  // connected per run; each needs 1000 signatures made beforehand
constexpr uint64_t kCoinbaseMaturity = 100;

// A testnet chain in a temporary store, grown until one coinbase (paid to a P2WPKH key) has
// matured, then fanned out by one transaction into kSpendsPerBlock P2TR outputs of one key.
class FundedChain {
 public:
  FundedChain() {
    chain_ = Must(dvnt::chain::Blockchain::NewBlockchain(params_, store_.db()), "open chain");
    minerKey_ = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
    minerScript_ = dvnt::bench::P2WPKHScript(dvnt::crypto::Hash160(minerKey_.PubKey));
    key_ = dvnt::bench::MakeTaprootKey(Must(dvnt::crypto::GenerateKeyPair(), "generate key"));

    const Block first = Add({});
    for (uint64_t i = 1; i < kCoinbaseMaturity; ++i) Add({});
    const auto& cb = *first.Txs.front();
    const Coin reward{{cb.TxID(), 0}, cb.Outputs[0].Value};
    const int64_t share = reward.value / kSpendsPerBlock;  // the remainder is fee
    const Block funding =
        Add({SpendP2WPKH({reward}, std::vector<TxOutput>(kSpendsPerBlock, {share, key_.script}),
                         minerKey_, params_.Net)});
    coins_ = OutputsOf(*funding.Txs[1]);
  }

  dvnt::chain::Blockchain& chain() { return *chain_; }
  const TaprootKey& key() const { return key_; }
  const std::vector<Coin>& coins() const { return coins_; }
  uint32_t net() const { return params_.Net; }

  // count blocks extending the current tip, each spending every output the one before created
  // (the first: the fan-out's) by key path, inputsPerTx inputs to a transaction with as many
  // outputs of the same values. Nothing is connected.
  std::vector<Block> SpendBlocks(int count, size_t inputsPerTx) {
    std::vector<Block> blocks;
    BlockHeader parent = chain_->BestHeader();
    std::vector<Coin> coins = coins_;
    for (int b = 0; b < count; ++b) {
      std::vector<Coin> next;
      std::vector<TxRef> txs = SpendInGroups(
          coins, inputsPerTx, key_.script,
          [&](const std::vector<Coin>& in, std::vector<TxOutput> outs) {
            return SpendP2TRKeyPath(in, std::move(outs), key_, params_.Net);
          },
          next);
      blocks.push_back(BuildBlock(*chain_, parent, std::move(txs), minerScript_, extraNonce_++));
      parent = blocks.back().Header;
      coins = std::move(next);
    }
    return blocks;
  }

 private:
  Block Add(std::vector<TxRef> txs) {
    Block block =
        BuildBlock(*chain_, chain_->BestHeader(), std::move(txs), minerScript_, extraNonce_++);
    Must(chain_->ProcessBlock(block), "connect set-up block");
    return block;
  }

  TempStore store_;
  dvnt::chain::ChainParams params_ = dvnt::chain::TestnetParams();
  std::unique_ptr<dvnt::chain::Blockchain> chain_;
  dvnt::crypto::KeyPair minerKey_{};
  Bytes minerScript_;
  TaprootKey key_;
  uint64_t extraNonce_ = 0;
  std::vector<Coin> coins_;
};

// One block connected per iteration, kBlocks in a row on a fresh chain; the blocks are built and
// signed before timing starts. The argument is the number of inputs per transaction: 1 gives 1000
// one-in, one-out transactions per block, 100 gives 10 transactions of 100 inputs and 100 outputs.
void BM_ProcessBlockKeyPath(benchmark::State& state) {
  FundedChain funded;
  const std::vector<Block> blocks =
      funded.SpendBlocks(kBlocks, static_cast<size_t>(state.range(0)));
  size_t next = 0;
  for (auto _ : state) {
    if (auto st = funded.chain().ProcessBlock(blocks[next]); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    ++next;
  }
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
  state.counters["spends"] =
      benchmark::Counter(static_cast<double>(next * kSpendsPerBlock), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessBlockKeyPath)
    ->ArgName("inputs_per_tx")
    ->Arg(1)
    ->Arg(100)
    ->Iterations(kBlocks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ExecuteScript of every input of one 100-input key-path transaction in turn, on one thread, with
// one SigHashCache for the transaction as block validation uses it.
void BM_KeyPathCheck(benchmark::State& state) {
  const auto internal = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
  const TaprootKey key = dvnt::bench::MakeTaprootKey(internal);
  std::vector<Coin> coins;
  for (uint32_t i = 0; i < 100; ++i) {
    coins.push_back({{dvnt::crypto::SHA256(dvnt::AsBytes("coin")), i}, 1000 + i});
  }
  std::vector<TxOutput> outs;
  for (const Coin& c : coins) outs.push_back({c.value, key.script});
  const uint32_t net = dvnt::chain::TestnetParams().Net;
  const TxRef tx = SpendP2TRKeyPath(coins, std::move(outs), key, net);
  const std::vector<ByteView> scripts(coins.size(), key.script);
  std::vector<int64_t> values;
  for (const Coin& c : coins) values.push_back(c.value);
  size_t checks = 0;
  for (auto _ : state) {
    dvnt::chain::SigHashCache cache(*tx);
    for (size_t k = 0; k < coins.size(); ++k) {
      auto st = dvnt::chain::ExecuteScript({}, key.script, *tx, k, values[k], scripts, values, net,
                                           &cache);
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    checks += coins.size();
  }
  state.counters["checks"] =
      benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyPathCheck)->Unit(benchmark::kMillisecond);

// One input spending a script-path output whose leaf is 20 000 times DUP DUP SHA256 CHECKSIG DROP
// over a 64-byte item (a 100 kB witness): valid, and a failing Schnorr verification per 5 bytes.
// Argument 0 judges it as a block does, 1 with the pool's SigCheckBudget, which stops it after
// one check per 50 witness bytes.
void BM_HostileScriptPath(benchmark::State& state) {
  const bool budgeted = state.range(0) != 0;
  const auto internal = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
  const ByteView xonly = ByteView(internal.PubKey).subspan(1);
  Bytes leaf;
  for (int i = 0; i < 20'000; ++i) leaf.insert(leaf.end(), {0x76, 0x76, 0xA8, 0xAC, 0x75});
  const dvnt::Hash leafHash = dvnt::crypto::TapLeafHash(0xC0, leaf);
  const auto tweaked = Must(dvnt::crypto::TapTweakPubKey(xonly, ByteView(leafHash)), "tweak");
  Bytes control = {static_cast<uint8_t>(0xC0 | tweaked.Parity)};
  control.insert(control.end(), xonly.begin(), xonly.end());
  Bytes script = {0x51, 0x20};
  script.insert(script.end(), tweaked.OutputKey.begin(), tweaked.OutputKey.end());
  dvnt::primitives::Transaction tx;
  tx.Version = 2;
  tx.Inputs.push_back({{dvnt::crypto::SHA256(dvnt::AsBytes("hostile")), 0}, {}, 0xFFFFFFFF, {}});
  tx.Inputs[0].Witness = {Bytes(64, 0x01), leaf, control};
  tx.Outputs.push_back({1000, script});
  const std::vector<ByteView> scripts = {script};
  const std::vector<int64_t> values = {2000};
  const uint32_t net = dvnt::chain::TestnetParams().Net;
  size_t checks = 0;
  for (auto _ : state) {
    dvnt::chain::SigHashCache cache(tx);
    dvnt::chain::SigCheckBudget budget(tx.Inputs[0].Witness.SerializedSize());
    auto st = dvnt::chain::ExecuteScript({}, script, tx, 0, values[0], scripts, values, net, &cache,
                                         budgeted ? &budget : nullptr);
    if (static_cast<bool>(st) == budgeted) {
      state.SkipWithError(budgeted ? "the budget did not stop it" : st.error().message().c_str());
      return;
    }
    checks += budgeted ? budget.Used() : 20'000;
  }
  state.counters["witness_bytes"] = static_cast<double>(tx.Inputs[0].Witness.SerializedSize());
  state.counters["checks_per_run"] = static_cast<double>(checks) / state.iterations();
}
BENCHMARK(BM_HostileScriptPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// libsecp256k1 BIP 340 verification through crypto::SchnorrVerify, as the key path calls it: the
// x-only key parsed, then the signature verified.
void BM_SchnorrVerify(benchmark::State& state) {
  const auto key = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
  const dvnt::Hash msg = dvnt::crypto::SHA256(dvnt::AsBytes("benchmark message"));
  const auto sig = Must(dvnt::crypto::SchnorrSign(key.PrivKey, msg), "sign");
  const ByteView xonly = ByteView(key.PubKey).subspan(1);
  for (auto _ : state) {
    if (!dvnt::crypto::SchnorrVerify(xonly, msg, sig)) {
      state.SkipWithError("signature does not verify");
      break;
    }
  }
  state.counters["verifies"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SchnorrVerify);

}  // namespace
