// Block acceptance with signature checking: Blockchain::ProcessBlock of blocks holding 1000
// P2WPKH spends each, on a testnet chain in a temporary store, with the UTXO cache warm and cold,
// beside the bare ECDSA verification that bounds it (one verification per spend), on one thread
// and on every core; then a long run of a few thousand blocks with and without the cache. All
// rates are per second of wall-clock time: blocks and signature checks, or verifications.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <string>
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
using dvnt::bench::SpendInGroups;
using dvnt::bench::SpendP2WPKH;
using dvnt::bench::TempStore;
using dvnt::primitives::Block;
using dvnt::primitives::BlockHeader;
using dvnt::primitives::TxOutput;
using dvnt::primitives::TxRef;

constexpr int kSpendsPerBlock = 1000;
constexpr int kBlocks = 20;  // connected per run; each needs 1000 signatures made beforehand
constexpr uint64_t kCoinbaseMaturity = 100;
constexpr size_t kMegabyte = 1'000'000;

// A testnet chain in a temporary store, grown until fanOuts coinbases have matured, then fanned
// out by one block of fanOuts transactions into fanOuts x kSpendsPerBlock P2WPKH outputs to one
// key.
class FundedChain {
 public:
  explicit FundedChain(int fanOuts, size_t cacheBytes = dvnt::chain::UTXOSet::kDefaultCacheBytes) {
    chain_ = Must(dvnt::chain::Blockchain::NewBlockchain(params_, store_.db(), cacheBytes),
                  "open chain");
    key_ = Must(dvnt::crypto::GenerateKeyPair(), "generate key");
    payTo_ = dvnt::bench::P2WPKHScript(dvnt::crypto::Hash160(key_.PubKey));

    // Block i's coinbase may be spent from height i + kCoinbaseMaturity on.
    std::vector<Block> rewarded;
    for (int i = 0; i < fanOuts; ++i) rewarded.push_back(Add({}));
    for (uint64_t i = 1; i < kCoinbaseMaturity; ++i) Add({});
    std::vector<TxRef> fan;
    for (const Block& b : rewarded) {
      const auto& cb = *b.Txs.front();
      const Coin reward{{cb.TxID(), 0}, cb.Outputs[0].Value};
      const int64_t share = reward.value / kSpendsPerBlock;  // the remainder is fee
      fan.push_back(SpendP2WPKH({reward}, std::vector<TxOutput>(kSpendsPerBlock, {share, payTo_}),
                                key_, params_.Net));
    }
    const Block funding = Add(std::move(fan));
    for (size_t i = 1; i < funding.Txs.size(); ++i) {
      auto outs = OutputsOf(*funding.Txs[i]);
      coins_.insert(coins_.end(), outs.begin(), outs.end());
    }
  }

  dvnt::chain::Blockchain& chain() { return *chain_; }
  const std::vector<Coin>& coins() const { return coins_; }
  const dvnt::crypto::KeyPair& key() const { return key_; }
  const Bytes& payTo() const { return payTo_; }
  const dvnt::chain::ChainParams& params() const { return params_; }

  // Lets the chain go (its cache is written out) and opens it again with an empty cache, on a
  // store that is reopened too, so that reads come from table files as after a restart.
  void Reopen(size_t cacheBytes) {
    chain_.reset();
    store_.Reopen();
    chain_ = Must(dvnt::chain::Blockchain::NewBlockchain(params_, store_.db(), cacheBytes),
                  "reopen chain");
  }

  // count blocks extending the current tip, inputsPerTx inputs to a transaction with as many
  // outputs of the same values. warm: each block spends every output the one before created (the
  // first: the fan-out's first kSpendsPerBlock), as in a sync. Otherwise block b spends the
  // fan-out's b-th kSpendsPerBlock outputs, which were there before the run began. Nothing is
  // connected.
  std::vector<Block> SpendBlocks(int count, size_t inputsPerTx, bool warm) {
    std::vector<Block> blocks;
    BlockHeader parent = chain_->BestHeader();
    auto slice = [this](int b) {
      return std::vector<Coin>(coins_.begin() + b * kSpendsPerBlock,
                               coins_.begin() + (b + 1) * kSpendsPerBlock);
    };
    std::vector<Coin> coins = slice(0);
    for (int b = 0; b < count; ++b) {
      if (!warm) coins = slice(b);
      std::vector<Coin> next;
      std::vector<TxRef> txs = SpendInGroups(
          coins, inputsPerTx, payTo_,
          [&](const std::vector<Coin>& in, std::vector<TxOutput> outs) {
            return SpendP2WPKH(in, std::move(outs), key_, params_.Net);
          },
          next);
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

// CPU time of the calling thread so far, in milliseconds.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The timed loop on its own, so that a profiler can be told to look only inside it
// (valgrind --tool=callgrind --toggle-collect='*ConnectTimed*').
[[gnu::noinline]] size_t ConnectTimed(benchmark::State& state, dvnt::chain::Blockchain& chain,
                                      const std::vector<Block>& blocks) {
  size_t next = 0;
  for (auto _ : state) {
    if (auto st = chain.ProcessBlock(blocks[next]); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    ++next;
  }
  return next;
}

// One block connected per iteration, kBlocks in a row; the blocks are built and signed before
// timing starts. First argument: inputs per transaction (1: 1000 one-in, one-out transactions per
// block; 100: 10 transactions of 100 inputs and 100 outputs). Second: 1 for a warm cache (each
// block spends what the one before created, as in a sync), 0 for a cold one (the chain is
// reopened with an empty cache, and every spent output is read from the store).
void BM_ProcessBlock(benchmark::State& state) {
  const bool warm = state.range(1) != 0;
  FundedChain funded(warm ? 1 : kBlocks);
  const std::vector<Block> blocks =
      funded.SpendBlocks(kBlocks, static_cast<size_t>(state.range(0)), warm);
  if (!warm) funded.Reopen(dvnt::chain::UTXOSet::kDefaultCacheBytes);
  const double cpu_before = ProcessCpuMs();
  const double thread_before = ThreadCpuMs();
  const size_t next = ConnectTimed(state, funded.chain(), blocks);
  // Every thread's CPU time, the store's included: beside the wall time it shows how much of the
  // cores a block kept busy. The connecting thread's own share is work that the checks on the
  // other threads cannot hide.
  if (next > 0) {
    state.counters["cpu_ms_per_block"] = (ProcessCpuMs() - cpu_before) / double(next);
    state.counters["connect_thread_ms_per_block"] = (ThreadCpuMs() - thread_before) / double(next);
  }
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
  state.counters["sigchecks"] =
      benchmark::Counter(static_cast<double>(next * kSpendsPerBlock), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessBlock)
    ->ArgNames({"inputs_per_tx", "warm"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({100, 1})
    ->Args({100, 0})
    ->Iterations(kBlocks)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A longer run, as in a sync: kSyncBlocks blocks of kSyncTxs transactions, each spending one
// output picked at random among all unspent ones (so some are old, some new) into one or two
// outputs. Connected on a fresh chain per run, with the cache's bound in megabytes as the argument
// (0: every change written at once, as without a cache). Reports blocks per second, the share of
// spent outputs found in memory, the cache's largest size after a block, and the process's peak
// resident memory during the run (which holds all the run's blocks as well).
constexpr int kSyncBlocks = 2000;
constexpr int kSyncTxs = 200;
constexpr int kSyncFanOuts = 20;

struct SyncChain {
  std::vector<Block> setup;   // the funded chain's blocks, connected untimed
  std::vector<Block> blocks;  // the timed ones
};

const SyncChain& BuildSyncChain() {
  static const SyncChain built = [] {
    SyncChain out;
    FundedChain funded(kSyncFanOuts, 0);
    auto& chain = funded.chain();
    for (uint64_t h = 1; h <= chain.BestHeight(); ++h) {
      out.setup.push_back(
          Must(chain.GetBlock(Must(chain.GetBlockHashAtHeight(h), "hash")), "block"));
    }
    std::vector<Coin> pool = funded.coins();
    std::mt19937_64 rng(7);
    BlockHeader parent = chain.BestHeader();
    for (int b = 0; b < kSyncBlocks; ++b) {
      std::vector<TxRef> txs;
      std::vector<Coin> created;
      for (int t = 0; t < kSyncTxs; ++t) {
        const size_t pick = rng() % pool.size();
        const Coin coin = pool[pick];
        pool[pick] = pool.back();
        pool.pop_back();
        std::vector<TxOutput> outs;
        if (coin.value >= 2 && rng() % 2 == 0) {
          outs = {{coin.value / 2, funded.payTo()}, {coin.value - coin.value / 2, funded.payTo()}};
        } else {
          outs = {{coin.value, funded.payTo()}};
        }
        txs.push_back(SpendP2WPKH({coin}, std::move(outs), funded.key(), funded.params().Net));
        auto outputs = OutputsOf(*txs.back());
        created.insert(created.end(), outputs.begin(), outputs.end());
      }
      out.blocks.push_back(BuildBlock(chain, parent, std::move(txs), funded.payTo(), 1000 + b));
      parent = out.blocks.back().Header;
      // Spendable from the next block on.
      pool.insert(pool.end(), created.begin(), created.end());
    }
    return out;
  }();
  return built;
}

// The process's peak resident set in bytes since the last reset (VmHWM).
size_t PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_SyncChain(benchmark::State& state) {
  const SyncChain& sync = BuildSyncChain();
  const size_t bound = static_cast<size_t>(state.range(0)) * kMegabyte;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TempStore>();
    dvnt::chain::ChainParams params = dvnt::chain::TestnetParams();
    auto chain = Must(dvnt::chain::Blockchain::NewBlockchain(params, store->db(), bound), "open");
    for (const Block& b : sync.setup) Must(chain->ProcessBlock(b), "connect set-up block");
    const auto before = chain->utxoSet().GetStats();
    ResetPeakRss();
    size_t cache_peak = 0;
    state.ResumeTiming();
    for (const Block& b : sync.blocks) {
      if (auto st = chain->ProcessBlock(b); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
      cache_peak = std::max(cache_peak, chain->utxoSet().GetStats().memoryBytes);
    }
    state.PauseTiming();
    const auto after = chain->utxoSet().GetStats();
    state.counters["cache_peak_mb"] = double(cache_peak) / double(kMegabyte);
    const double hits = double(after.hits - before.hits);
    const double misses = double(after.misses - before.misses);
    state.counters["hit_ratio"] = hits + misses > 0 ? hits / (hits + misses) : 0.0;
    state.counters["flushes"] = double(after.flushes - before.flushes);
    state.counters["peak_rss_mb"] = double(PeakRss()) / double(kMegabyte);
    chain.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] =
      benchmark::Counter(double(state.iterations()) * kSyncBlocks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncChain)
    ->ArgName("dbcache_mb")
    ->Arg(0)
    ->Arg(4)
    ->Arg(450)
    ->Iterations(1)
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
