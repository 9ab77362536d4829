// Proof-of-work hashing speed on one core: the nonce search as the miner runs it, beside a bare
// loop of double SHA3-256 over a 96-byte buffer, the ceiling the search can approach. Both report
// hashes per second.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "consensus/pow.h"
#include "crypto/hash.h"
#include "primitives/block_header.h"

namespace {

using dvnt::primitives::BlockHeader;

constexpr auto kSearchTime = std::chrono::seconds(1);

BlockHeader UnreachableHeader() {
  BlockHeader h;
  h.Version = 1;
  h.PreviousHash.fill(0x11);
  h.MerkleRoot.fill(0x22);
  h.Timestamp = 1'700'000'000;
  h.Bits = 0x03000001;  // target 1: no hash meets it, yet every hash is compared
  h.Height = 123456;
  return h;
}

// One search per iteration, stopped after about a second; the header's nonce on return is the
// number of hashes done. With progress set (argument 1) the search also reads the clock per hash,
// as the miner's does, and the first report stops it; without, another thread stops it.
void BM_MineBlock(benchmark::State& state) {
  const bool with_progress = state.range(0) != 0;
  uint64_t hashes = 0;
  for (auto _ : state) {
    std::stop_source source;
    BlockHeader header = UnreachableHeader();
    if (with_progress) {
      dvnt::consensus::MineBlock(source.get_token(), header,
                                 [&source](uint64_t) { source.request_stop(); });
    } else {
      std::jthread stopper([&source] {
        std::this_thread::sleep_for(kSearchTime);
        source.request_stop();
      });
      dvnt::consensus::MineBlock(source.get_token(), header);
    }
    hashes += header.Nonce;
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineBlock)
    ->ArgName("progress")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The bare hash: a fresh nonce per iteration, nothing else.
void BM_DoubleSHA3256(benchmark::State& state) {
  std::array<uint8_t, dvnt::primitives::kHeaderSize> buffer = UnreachableHeader().Serialize();
  uint64_t nonce = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 8; ++i) buffer[80 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    benchmark::DoNotOptimize(dvnt::crypto::DoubleSHA3256(buffer));
    ++nonce;
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DoubleSHA3256);

}  // namespace
