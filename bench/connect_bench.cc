// Block acceptance with signature checking: Blockchain::ProcessBlock of blocks holding 1000
// P2WPKH spends each, on a testnet chain in a temporary store, beside the bare ECDSA verification
// that bounds it (one verification per spend), on one thread and on every core. All rates are per
// second of wall-clock time: blocks and signature checks, or verifications.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench_blocks.h"
#include "chain/blockchain.h"
#include "chain/params.h"
#include "crypto/hash.h"
#include "crypto/keys.h"

namespace {

using dvnt::Bytes;
using dvnt::bench::BuildBlock;
using dvnt::bench::Coin;
using dvnt::bench::Must;
using dvnt::bench::OutputsOf;
using dvnt::bench::SpendP2WPKH;
using dvnt::bench::TempStore;
using dvnt::primitives::Block;
using dvnt::primitives::BlockHeader;
using dvnt::primitives::TxOutput;
using dvnt::primitives::TxRef;

constexpr int kSpendsPerBlock = 1000;
constexpr int kBlocks = 20;  // connected per run; each needs 1000 signatures made beforehand
constexpr uint64_t kCoinbaseMaturity = 100;

// A testnet chain in a temporary store, grown until one coinbase has matured, then fanned out by
// one transaction into kSpendsPerBlock P2WPKH outputs to one key.
class FundedChain {
 public:
  FundedChain() {
    chain_ = Must(dvnt::chain::Blockchain::NewBlockchain(params_, store_.db()), "open chain");
    key_ = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
    payTo_ = dvnt::bench::P2WPKHScript(dvnt::crypto::Hash160(key_.PubKey));

    // Block 1's coinbase may be spent from height 1 + kCoinbaseMaturity on.
    const Block first = Add({});
    for (uint64_t i = 1; i < kCoinbaseMaturity; ++i) Add({});
    const auto& cb = *first.Txs.front();
    const Coin reward{{cb.TxID(), 0}, cb.Outputs[0].Value};
    const int64_t share = reward.value / kSpendsPerBlock;  // the remainder is fee
    const Block funding = Add({SpendP2WPKH(
        {reward}, std::vector<TxOutput>(kSpendsPerBlock, {share, payTo_}), key_, params_.Net)});
    coins_ = OutputsOf(*funding.Txs[1]);
  }

  dvnt::chain::Blockchain& chain() { return *chain_; }

  // count blocks extending the current tip, each spending every output the one before created
  // (the first: the fan-out's), inputsPerTx inputs to a transaction with as many outputs of the
  // same values. Nothing is connected.
  std::vector<Block> SpendBlocks(int count, size_t inputsPerTx) {
    std::vector<Block> blocks;
    BlockHeader parent = chain_->BestHeader();
    std::vector<Coin> coins = coins_;
    for (int b = 0; b < count; ++b) {
      std::vector<TxRef> txs;
      std::vector<Coin> next;
      for (size_t i = 0; i < coins.size(); i += inputsPerTx) {
        std::vector<Coin> in(coins.begin() + static_cast<ptrdiff_t>(i),
                             coins.begin() + static_cast<ptrdiff_t>(i + inputsPerTx));
        std::vector<TxOutput> outs;
        for (const Coin& c : in) outs.push_back({c.value, payTo_});
        txs.push_back(SpendP2WPKH(in, std::move(outs), key_, params_.Net));
        auto created = OutputsOf(*txs.back());
        next.insert(next.end(), created.begin(), created.end());
      }
      blocks.push_back(BuildBlock(*chain_, parent, std::move(txs), payTo_, extraNonce_++));
      parent = blocks.back().Header;
      coins = std::move(next);
    }
    return blocks;
  }

 private:
  Block Add(std::vector<TxRef> txs) {
    Block block = BuildBlock(*chain_, chain_->BestHeader(), std::move(txs), payTo_, extraNonce_++);
    Must(chain_->ProcessBlock(block), "connect set-up block");
    return block;
  }

  TempStore store_;
  dvnt::chain::ChainParams params_ = dvnt::chain::TestnetParams();
  std::unique_ptr<dvnt::chain::Blockchain> chain_;
  dvnt::crypto::KeyPair key_{};
  Bytes payTo_;
  uint64_t extraNonce_ = 0;
  std::vector<Coin> coins_;
};

// CPU time of the whole process so far, in milliseconds.
double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One block connected per iteration, kBlocks in a row on a fresh chain; the blocks are built and
// signed before timing starts. The argument is the number of inputs per transaction: 1 gives 1000
// one-in, one-out transactions per block, 100 gives 10 transactions of 100 inputs and 100 outputs.
void BM_ProcessBlock(benchmark::State& state) {
  FundedChain funded;
  const std::vector<Block> blocks =
      funded.SpendBlocks(kBlocks, static_cast<size_t>(state.range(0)));
  size_t next = 0;
  const double cpu_before = ProcessCpuMs();
  for (auto _ : state) {
    if (auto st = funded.chain().ProcessBlock(blocks[next]); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    ++next;
  }
  // Every thread's CPU time, the store's included: beside the wall time it shows how much of the
  // cores a block kept busy.
  if (next > 0) state.counters["cpu_ms_per_block"] = (ProcessCpuMs() - cpu_before) / double(next);
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
  state.counters["sigchecks"] =
      benchmark::Counter(static_cast<double>(next * kSpendsPerBlock), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessBlock)
    ->ArgName("inputs_per_tx")
    ->Arg(1)
    ->Arg(100)
    ->Iterations(kBlocks)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// libsecp256k1 ECDSA verification through crypto::Verify, as the P2WPKH check calls it: key and
// DER signature parsed, S normalised, then verified.
void BM_Verify(benchmark::State& state) {
  const auto key = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
  const dvnt::Hash hash = dvnt::crypto::SHA256(dvnt::AsBytes("benchmark message"));
  const Bytes sig = Must(dvnt::crypto::Sign(key.PrivKey, hash), "sign");
  for (auto _ : state) {
    if (!dvnt::crypto::Verify(key.PubKey, hash, sig)) {
      state.SkipWithError("signature does not verify");
      break;
    }
  }
  state.counters["verifies"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Verify)->UseRealTime();

// The same verification on every core, a block's worth (kSpendsPerBlock) per iteration split
// evenly between the threads: the rate that block connection would reach if nothing but its
// signature checks took time.
void BM_VerifyAllCores(benchmark::State& state) {
  const auto key = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
  const dvnt::Hash hash = dvnt::crypto::SHA256(dvnt::AsBytes("benchmark message"));
  const Bytes sig = Must(dvnt::crypto::Sign(key.PrivKey, hash), "sign");
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> ok{true};
  for (auto _ : state) {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (unsigned i = t; i < kSpendsPerBlock; i += threads) {
          if (!dvnt::crypto::Verify(key.PubKey, hash, sig)) ok = false;
        }
      });
    }
  }
  if (!ok) state.SkipWithError("signature does not verify");
  state.counters["threads"] = threads;
  state.counters["verifies"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSpendsPerBlock), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyAllCores)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
