// Device search speed: batches of the nonce-search kernel on each OpenCL device the machine has,
// beside the processor's own lane forms on one core for scale. On a machine without a graphics
// card the device is the processor OpenCL driver, so its figure is a sanity check of the kernel,
// not a graphics card's speed. All report hashes per second; with no OpenCL device the device
// benchmark reports an error.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "crypto/keccak_lanes.h"
#include "mining/gpu_search.h"
#include "primitives/block_header.h"
#include "search_header.h"

namespace {

using dvnt::bench::UnreachableHeader;

dvnt::mining::OpenClDevices& Devices() {
  static dvnt::mining::OpenClDevices found = dvnt::mining::FindOpenClDevices();
  return found;
}

// One batch per iteration, of the size the device was calibrated to (about 30 ms).
void BM_DeviceBatch(benchmark::State& state) {
  const auto index = static_cast<size_t>(state.range(0));
  if (index >= Devices().devices.size()) {
    state.SkipWithError(Devices().unavailable.empty() ? "no such device"
                                                      : Devices().unavailable.c_str());
    return;
  }
  dvnt::mining::OpenClDevice& device = *Devices().devices[index];
  state.SetLabel(device.Name());
  if (!device.SetHeader(UnreachableHeader())) {
    state.SkipWithError("setting the header failed");
    return;
  }
  const uint32_t batch = device.BatchSize();
  uint64_t nonce = 0;
  for (auto _ : state) {
    auto found = device.SearchBatch(nonce, batch);
    if (!found) {
      state.SkipWithError(found.error().message().c_str());
      return;
    }
    nonce += batch;
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(nonce), benchmark::Counter::kIsRate);
  state.counters["batch"] = batch;
}
BENCHMARK(BM_DeviceBatch)->Arg(0)->UseRealTime()->MinTime(2.0);

// The processor's lanes on one core, the same header: the device figure's yardstick.
void BM_CpuLanes(benchmark::State& state) {
  const auto form = static_cast<dvnt::crypto::NonceLaneForm>(state.range(0));
  if (!dvnt::crypto::NonceLaneFormAvailable(form)) {
    state.SkipWithError("lane form not supported by this processor");
    return;
  }
  state.SetLabel(dvnt::crypto::NonceLaneFormName(form));
  const dvnt::crypto::HeaderNonceHasher hasher(UnreachableHeader().Serialize(), form);
  dvnt::crypto::NonceLaneDigests digests;
  uint64_t nonce = 0;
  for (auto _ : state) {
    hasher.Hash(nonce, digests);
    benchmark::DoNotOptimize(digests);
    nonce += hasher.lanes();
  }
  state.counters["hashes"] =
      benchmark::Counter(static_cast<double>(nonce), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CpuLanes)
    ->Arg(static_cast<int>(dvnt::crypto::NonceLaneForm::kScalar))
    ->Arg(static_cast<int>(dvnt::crypto::NonceLaneForm::kAvx2))
    ->Arg(static_cast<int>(dvnt::crypto::NonceLaneForm::kAvx512));

}  // namespace
