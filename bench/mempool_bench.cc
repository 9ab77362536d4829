// The transaction pool at the size the node must stay fast with: 50 000 pooled transactions of the
// usual one- or two-input witness shape at fee rates spread over 1-200 atoms/vB. Measures the
// block template's GetSorted(2000), and Add of a fresh transaction, once with room to spare and
// once into a full pool where each newcomer evicts the lowest fee rates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "mempool/tx_pool.h"
#include "primitives/transaction.h"

namespace {

using dvnt::mempool::TxPool;
using dvnt::primitives::OutPoint;
using dvnt::primitives::Transaction;
using dvnt::primitives::TxInput;
using dvnt::primitives::TxOutput;
using dvnt::primitives::TxRef;

constexpr size_t kPoolSize = 50'000;
constexpr int64_t kAdds = 5'000;  // per run: the pool grows by a tenth at most

struct PricedTx {
  TxRef tx;
  int64_t fee;
};

// Transactions spending outpoints of their own (numbered from first), each paying rate atoms per
// virtual byte with rate drawn from [minRate, maxRate].
std::vector<PricedTx> MakeTxs(size_t n, uint32_t first, int64_t minRate, int64_t maxRate) {
  std::mt19937_64 rng(first);
  std::uniform_int_distribution<int64_t> rate(minRate, maxRate);
  std::vector<PricedTx> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto id = static_cast<uint32_t>(first + i);
    Transaction tx;
    tx.Version = 2;
    const size_t inputs = 1 + id % 2;
    for (size_t k = 0; k < inputs; ++k) {
      OutPoint prev;
      prev.TxID.fill(0x5A);
      for (size_t b = 0; b < 4; ++b) prev.TxID[b] = static_cast<uint8_t>(id >> (8 * b));
      prev.Index = static_cast<uint32_t>(k);
      tx.Inputs.push_back(
          TxInput{prev, {}, 0xFFFFFFFF, {dvnt::Bytes(72, 0x30), dvnt::Bytes(33, 0x02)}});
    }
    for (size_t k = 0; k < 2; ++k) {
      dvnt::Bytes script(22, static_cast<uint8_t>(k));
      script[0] = 0x00;
      script[1] = 0x14;
      tx.Outputs.push_back(TxOutput{100'000, std::move(script)});
    }
    const auto vsize = static_cast<int64_t>((tx.Weight() + 3) / 4);
    out.push_back({std::make_shared<const Transaction>(std::move(tx)), rate(rng) * vsize});
  }
  return out;
}

void Fill(TxPool& pool, const std::vector<PricedTx>& txs) {
  for (const auto& [tx, fee] : txs) {
    if (auto ok = pool.Add(tx, fee); !ok) {
      std::fprintf(stderr, "bench set-up failed: %s\n", ok.error().message().c_str());
      std::exit(1);
    }
  }
}

const std::vector<PricedTx>& Pooled() {
  static const std::vector<PricedTx> txs = MakeTxs(kPoolSize, 0, 1, 200);
  return txs;
}

void BM_GetSorted(benchmark::State& state) {
  TxPool pool;
  Fill(pool, Pooled());
  for (auto _ : state) benchmark::DoNotOptimize(pool.GetSorted(2000));
  state.counters["pooled"] = static_cast<double>(pool.Count());
}
BENCHMARK(BM_GetSorted)->Unit(benchmark::kMicrosecond);

// Fresh transactions added to a pool of 50 000. Fixed iterations, so that one pool filled before
// the timed loop serves a whole run. With full set, the pool's bound is its size before the run
// and every newcomer (rates 201-400) evicts from the lowest end.
void BM_Add(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  TxPool probe;
  Fill(probe, Pooled());
  TxPool pool(full ? probe.Size() : TxPool::kDefaultMaxBytes);
  Fill(pool, Pooled());
  static const std::vector<PricedTx> fresh = MakeTxs(kAdds, kPoolSize, 201, 400);
  size_t i = 0;
  for (auto _ : state) {
    const auto& [tx, fee] = fresh[i++];
    if (auto ok = pool.Add(tx, fee); !ok) state.SkipWithError(ok.error().message().c_str());
  }
  state.counters["pooled"] = static_cast<double>(pool.Count());
}
BENCHMARK(BM_Add)->ArgName("full")->Arg(0)->Arg(1)->Iterations(kAdds)->Unit(
    benchmark::kMicrosecond);

}  // namespace
