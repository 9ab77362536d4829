// The UTXO set on RocksDB: lookups of stored outputs at random, and connecting (Apply) and
// disconnecting (Revert) a block of 2000 spends, over a set of 100,000 stored outputs. Each runs
// on a store whose outputs are still in the memtable (store:0) and on one reopened so that they
// sit in table files, as after a node restart (store:1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "bench_blocks.h"
#include "chain/utxo.h"
#include "primitives/coinbase.h"

namespace {

using dvnt::Bytes;
using dvnt::Hash20;
using dvnt::bench::Must;
using dvnt::bench::P2WPKHScript;
using dvnt::bench::TempStore;
using dvnt::chain::UTXOSet;
using dvnt::primitives::Block;
using dvnt::primitives::OutPoint;
using dvnt::primitives::Transaction;

constexpr int kStoredOutputs = 100'000;
constexpr int kFundingBlocks = 100;
constexpr int kOutputsPerFundingTx = 2;
constexpr int kSpendsPerBlock = 2000;
// Disjoint spend blocks, used in turn, so that an Apply mostly reads outputs that no earlier
// Revert has just written back into the memtable.
constexpr int kSpendBlocks = 40;
constexpr int64_t kValue = 5'000;
static_assert(kSpendBlocks * kSpendsPerBlock <= kStoredOutputs);

// A script per output, all distinct, of the common P2WPKH size.
Bytes ScriptFor(uint32_t n) {
  Hash20 h{};
  for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(n >> (8 * i));
  return P2WPKHScript(h);
}

// A store holding kStoredOutputs outputs, written by applying funding blocks of two-output
// transactions (coinbase-shaped, so that they spend nothing), and kSpendBlocks blocks that each
// spend kSpendsPerBlock distinct stored outputs picked at random into as many new outputs.
class StoredSet {
 public:
  explicit StoredSet(bool reopen) {
    uint32_t serial = 0;
    uint64_t height = 1;
    const int txs_per_block = kStoredOutputs / kFundingBlocks / kOutputsPerFundingTx;
    for (int b = 0; b < kFundingBlocks; ++b, ++height) {
      Block block;
      block.Header.Height = height;
      block.Header.Timestamp = static_cast<int64_t>(height);
      for (int t = 0; t < txs_per_block; ++t) {
        // The extra nonce (the output's serial) makes every funding transaction distinct.
        Transaction tx = dvnt::primitives::NewCoinbaseTx(height, kValue, ScriptFor(serial), serial);
        ++serial;
        for (int k = 1; k < kOutputsPerFundingTx; ++k) {
          tx.Outputs.push_back({kValue, ScriptFor(serial++)});
        }
        const auto txid = tx.TxID();
        for (uint32_t k = 0; k < tx.Outputs.size(); ++k) outpoints_.push_back({txid, k});
        block.Txs.push_back(std::make_shared<const Transaction>(std::move(tx)));
      }
      Must(UTXOSet(store_.db()).Apply(block), "apply funding block");
    }
    if (reopen) store_.Reopen();
    set_ = std::make_unique<UTXOSet>(store_.db());

    std::vector<OutPoint> shuffled = outpoints_;
    std::mt19937_64 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (int b = 0; b < kSpendBlocks; ++b) {
      Block block;
      block.Header.Height = height;
      block.Header.Timestamp = static_cast<int64_t>(height) + b;  // distinct undo keys
      block.Txs.push_back(std::make_shared<const Transaction>(
          dvnt::primitives::NewCoinbaseTx(height, kValue, ScriptFor(serial), serial)));
      ++serial;
      for (int s = 0; s < kSpendsPerBlock; ++s) {
        Transaction tx;
        tx.Version = 1;
        tx.Inputs.push_back({shuffled[b * kSpendsPerBlock + s], {}, 0xFFFFFFFF, {}});
        tx.Outputs.push_back({kValue, ScriptFor(serial++)});
        block.Txs.push_back(std::make_shared<const Transaction>(std::move(tx)));
      }
      spendBlocks_.push_back(std::move(block));
    }
  }

  UTXOSet& set() { return *set_; }
  const std::vector<OutPoint>& outpoints() const { return outpoints_; }
  // The spend blocks in turn, continuing across benchmark runs.
  const Block& nextSpendBlock() { return spendBlocks_[next_++ % spendBlocks_.size()]; }

 private:
  TempStore store_;
  std::unique_ptr<UTXOSet> set_;
  std::vector<OutPoint> outpoints_;
  std::vector<Block> spendBlocks_;
  size_t next_ = 0;
};

// Built once per program and kept: benchmark runs of the same store share it. Apply and Revert
// leave the set as they found it. Each set is a static constructed after the store library's own
// statics (which opening a store creates), so it is closed and removed at exit before those are
// destroyed.
StoredSet& Stored(bool reopened) {
  if (reopened) {
    static StoredSet from_tables(true);
    return from_tables;
  }
  static StoredSet from_memtable(false);
  return from_memtable;
}

void BM_UTXOGet(benchmark::State& state) {
  StoredSet& stored = Stored(state.range(0) != 0);
  const auto& outpoints = stored.outpoints();
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<size_t> pick(0, outpoints.size() - 1);
  for (auto _ : state) {
    auto utxo = stored.set().Get(outpoints[pick(rng)]);
    if (!utxo) {
      state.SkipWithError("stored output not found");
      break;
    }
    benchmark::DoNotOptimize(utxo);
  }
  state.counters["gets"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UTXOGet)->ArgName("store")->Arg(0)->Arg(1);

void ReportBlocks(benchmark::State& state, int64_t blocks) {
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.counters["spends"] = benchmark::Counter(static_cast<double>(blocks * kSpendsPerBlock),
                                                benchmark::Counter::kIsRate);
}

// Timed: Apply of one block (2000 spends, 2001 new outputs with its coinbase). Untimed: the
// Revert that restores the set for the next iteration.
void BM_UTXOApply(benchmark::State& state) {
  StoredSet& stored = Stored(state.range(0) != 0);
  int64_t blocks = 0;
  for (auto _ : state) {
    const Block& block = stored.nextSpendBlock();
    if (auto st = stored.set().Apply(block); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    state.PauseTiming();
    if (auto st = stored.set().Revert(block); !st) {
      state.ResumeTiming();
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    ++blocks;
    state.ResumeTiming();
  }
  ReportBlocks(state, blocks);
}
BENCHMARK(BM_UTXOApply)->ArgName("store")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The mirror image: Apply untimed, the Revert that undoes it timed.
void BM_UTXORevert(benchmark::State& state) {
  StoredSet& stored = Stored(state.range(0) != 0);
  int64_t blocks = 0;
  for (auto _ : state) {
    const Block& block = stored.nextSpendBlock();
    state.PauseTiming();
    if (auto st = stored.set().Apply(block); !st) {
      state.ResumeTiming();
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    state.ResumeTiming();
    if (auto st = stored.set().Revert(block); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    ++blocks;
  }
  ReportBlocks(state, blocks);
}
BENCHMARK(BM_UTXORevert)->ArgName("store")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
