// Chain sync between two peer servers in one process over loopback TCP, beside the rate at which
// the same blocks connect through ProcessBlock alone: sync should run close to the latter, paced
// by block acceptance rather than by timers. Both report blocks per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench_blocks.h"
#include "chain/blockchain.h"
#include "chain/params.h"
#include "mempool/orphan_pool.h"
#include "mempool/tx_pool.h"
#include "network/peer_server.h"

namespace {

using namespace dvnt;

constexpr int kBlocks = 3000;

// The blocks every run syncs: built once, on testnet parameters at the easiest target.
const std::vector<primitives::Block>& Blocks() {
  static const std::vector<primitives::Block> blocks = [] {
    bench::TempStore store;
    chain::ChainParams params = chain::TestnetParams();
    auto chain = bench::Must(chain::Blockchain::NewBlockchain(params, store.db()), "open chain");
    const Bytes pay_to(25, 0x51);
    std::vector<primitives::Block> out;
    for (int i = 0; i < kBlocks; ++i) {
      out.push_back(bench::BuildBlock(*chain, chain->BestHeader(), {}, pay_to, i));
      bench::Must(chain->ProcessBlock(out.back()), "connect block");
    }
    return out;
  }();
  return blocks;
}

// A chain in a store of its own.
struct LocalChain {
  LocalChain() : params(chain::TestnetParams()) {
    chain = bench::Must(chain::Blockchain::NewBlockchain(params, store.db()), "open chain");
  }
  bench::TempStore store;
  chain::ChainParams params;
  std::unique_ptr<chain::Blockchain> chain;
  mempool::TxPool pool;
  mempool::OrphanPool orphans{100};
};

void BM_ProcessBlockAlone(benchmark::State& state) {
  const auto& blocks = Blocks();
  for (auto _ : state) {
    LocalChain c;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& b : blocks) bench::Must(c.chain->ProcessBlock(b), "connect block");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["blocks"] = benchmark::Counter(
      static_cast<double>(blocks.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessBlockAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SyncOverP2P(benchmark::State& state) {
  const auto& blocks = Blocks();
  LocalChain source;
  for (const auto& b : blocks) bench::Must(source.chain->ProcessBlock(b), "connect block");
  network::PeerServer serving(*source.chain, source.pool, source.orphans, source.params);
  bench::Must(serving.Start("127.0.0.1:0"), "start source");
  for (auto _ : state) {
    LocalChain fresh;
    network::PeerServer syncing(*fresh.chain, fresh.pool, fresh.orphans, fresh.params);
    bench::Must(syncing.Start("127.0.0.1:0"), "start fresh");
    const auto start = std::chrono::steady_clock::now();
    bench::Must(syncing.ConnectPeer(serving.ListenAddr()), "connect");
    while (fresh.chain->BestHeight() < blocks.size()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    syncing.Stop();
  }
  serving.Stop();
  state.counters["blocks"] = benchmark::Counter(
      static_cast<double>(blocks.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncOverP2P)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
