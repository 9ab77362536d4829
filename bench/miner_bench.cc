// The CPU miner's hash rate with one and two threads, beside the bare lane kernel and header hash
// of one core in the same program: what the miner loses to template building, its tip watchers and
// its counters. The chain's target is unreachable, so the threads hash for the whole run without
// finding a block.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <thread>

#include "bench_blocks.h"
#include "chain/blockchain.h"
#include "chain/params.h"
#include "crypto/keccak.h"
#include "crypto/keccak_lanes.h"
#include "crypto/keys.h"
#include "mempool/tx_pool.h"
#include "mining/cpu_miner.h"

namespace {

using namespace dvnt;

constexpr auto kRunTime = std::chrono::seconds(3);

void BM_CpuMiner(benchmark::State& state) {
  bench::TempStore store;
  chain::ChainParams params = chain::TestnetParams();
  params.GenesisBits = params.PowLimitBits = 0x03000001;  // target 1: no hash meets it
  auto chain = bench::Must(chain::Blockchain::NewBlockchain(params, store.db()), "open chain");
  mempool::TxPool pool;
  auto key = bench::Must(crypto::GenerateKeyPair(), "generate key");
  mining::CpuMiner miner(*chain, pool, key.PrivKey, nullptr, state.range(0));
  int64_t hashes = 0;
  for (auto _ : state) {
    miner.Start();
    std::this_thread::sleep_for(kRunTime);
    miner.Stop();
    miner.Wait();
    hashes += miner.TotalHashes();
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CpuMiner)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One core's ceiling: the lane kernel the search runs (the fastest form this CPU has), a fresh
// batch of nonces per iteration.
void BM_NonceLanesOneCore(benchmark::State& state) {
  primitives::BlockHeader header;
  header.Bits = 0x03000001;
  const crypto::HeaderNonceHasher hasher(header.Serialize());
  state.SetLabel(crypto::NonceLaneFormName(hasher.form()));
  crypto::NonceLaneDigests digests;
  uint64_t nonce = 0;
  for (auto _ : state) {
    hasher.Hash(nonce, digests);
    benchmark::DoNotOptimize(digests);
    nonce += hasher.lanes();
  }
  state.counters["hashes"] = benchmark::Counter(
      static_cast<double>(state.iterations() * hasher.lanes()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NonceLanesOneCore);

// The one-lane header hash alone, a fresh nonce per hash.
void BM_HeaderHashOneCore(benchmark::State& state) {
  primitives::BlockHeader header;
  header.Bits = 0x03000001;
  std::array<uint8_t, primitives::kHeaderSize> buffer = header.Serialize();
  uint64_t nonce = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 8; ++i) buffer[80 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    benchmark::DoNotOptimize(crypto::DoubleSHA3256Header(buffer));
    ++nonce;
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeaderHashOneCore);

}  // namespace
