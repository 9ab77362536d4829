// Proof-of-work hashing speed on one core: the nonce search as the miner runs it, in each lane
// form, beside a bare loop of the same lane kernel (the search's ceiling), and bare loops of double
// SHA3-256 over a 96-byte buffer through OpenSSL and through the header's one-lane path. All
// report hashes per second; a form this processor lacks reports an error instead.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "consensus/pow.h"
#include "crypto/hash.h"
#include "crypto/keccak.h"
#include "crypto/keccak_lanes.h"
#include "primitives/block_header.h"
#include "search_header.h"

namespace {

using dvnt::bench::UnreachableHeader;
using dvnt::primitives::BlockHeader;

constexpr auto kSearchTime = std::chrono::seconds(1);

// One search per iteration, stopped after about a second; the header's nonce on return is the
// number of hashes done. With progress set (argument 1) the search also watches the clock, as the
// miner's does, and the first report stops it; without, another thread stops it.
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

constexpr int64_t kForms[] = {static_cast<int64_t>(dvnt::crypto::NonceLaneForm::kScalar),
                              static_cast<int64_t>(dvnt::crypto::NonceLaneForm::kAvx2),
                              static_cast<int64_t>(dvnt::crypto::NonceLaneForm::kAvx512)};

bool FormOrSkip(benchmark::State& state, dvnt::crypto::NonceLaneForm form) {
  state.SetLabel(dvnt::crypto::NonceLaneFormName(form));
  if (dvnt::crypto::NonceLaneFormAvailable(form)) return true;
  state.SkipWithError("form not available on this CPU");
  return false;
}

// The search in each lane form as the miner runs it: progress set, so the clock is watched, and
// the first report (after about a second) stops it.
void BM_MineBlockForm(benchmark::State& state) {
  const auto form = static_cast<dvnt::crypto::NonceLaneForm>(state.range(0));
  if (!FormOrSkip(state, form)) return;
  uint64_t hashes = 0;
  for (auto _ : state) {
    std::stop_source source;
    BlockHeader header = UnreachableHeader();
    dvnt::consensus::MineBlock(form, source.get_token(), header,
                               [&source](uint64_t) { source.request_stop(); });
    hashes += header.Nonce;
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(hashes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineBlockForm)
    ->ArgName("form")
    ->Arg(kForms[0])
    ->Arg(kForms[1])
    ->Arg(kForms[2])
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same lane kernel bare: one batch of consecutive nonces per iteration, nothing else.
void BM_NonceLanes(benchmark::State& state) {
  const auto form = static_cast<dvnt::crypto::NonceLaneForm>(state.range(0));
  if (!FormOrSkip(state, form)) return;
  const dvnt::crypto::HeaderNonceHasher hasher(UnreachableHeader().Serialize(), form);
  dvnt::crypto::NonceLaneDigests digests;
  uint64_t nonce = 0;
  for (auto _ : state) {
    hasher.Hash(nonce, digests);
    benchmark::DoNotOptimize(digests);
    nonce += hasher.lanes();
  }
  state.counters["hashes"] = benchmark::Counter(
      static_cast<double>(state.iterations() * hasher.lanes()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NonceLanes)->ArgName("form")->Arg(kForms[0])->Arg(kForms[1])->Arg(kForms[2]);

// The bare hash: a fresh nonce per iteration, nothing else.
template <typename HashFn>
void BareHashLoop(benchmark::State& state, HashFn hash) {
  std::array<uint8_t, dvnt::primitives::kHeaderSize> buffer = UnreachableHeader().Serialize();
  uint64_t nonce = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 8; ++i) buffer[80 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    benchmark::DoNotOptimize(hash(buffer));
    ++nonce;
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Through OpenSSL's EVP interface, as the general-purpose hash functions go.
void BM_DoubleSHA3256(benchmark::State& state) {
  BareHashLoop(state, [](const auto& header) { return dvnt::crypto::DoubleSHA3256(header); });
}
BENCHMARK(BM_DoubleSHA3256);

// The header's own path, in the fastest form this CPU runs, then in each form by name.
void BM_DoubleSHA3256Header(benchmark::State& state) {
  BareHashLoop(state, [](const auto& header) { return dvnt::crypto::DoubleSHA3256Header(header); });
}
BENCHMARK(BM_DoubleSHA3256Header);

void BM_DoubleSHA3256HeaderForm(benchmark::State& state) {
  const auto form = static_cast<dvnt::crypto::KeccakForm>(state.range(0));
  if (!dvnt::crypto::KeccakFormAvailable(form)) {
    state.SkipWithError("form not available on this CPU");
    return;
  }
  BareHashLoop(state, [form](const auto& header) {
    return dvnt::crypto::DoubleSHA3256Header(form, header);
  });
}
BENCHMARK(BM_DoubleSHA3256HeaderForm)
    ->ArgName("bmi")
    ->Arg(static_cast<int64_t>(dvnt::crypto::KeccakForm::kBaseline))
    ->Arg(static_cast<int64_t>(dvnt::crypto::KeccakForm::kBmi));

}  // namespace
