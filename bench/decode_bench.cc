// What decoding costs per byte received: blocks whose transactions carry witnesses of many items,
// the shape a peer picks to make each received byte cost the most memory. Reports, besides the
// time, the heap taken per serialized byte: every allocation made while decoding (the sizes the
// allocator really hands out, so its rounding counts), and what is still held once the decoded
// block is kept, next to what Transaction::MemoryUsage (the figure the pools' bounds count) says
// the decoded transactions take. The global operator new and delete of this program are replaced
// to count them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "primitives/block.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/compact_size.h"

namespace {

std::atomic<uint64_t> gAllocated{0};  // bytes handed out, ever
std::atomic<int64_t> gLive{0};        // bytes handed out and not yet freed
std::atomic<uint64_t> gAllocations{0};

void* CountedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t usable = malloc_usable_size(p);
  gAllocated.fetch_add(usable, std::memory_order_relaxed);
  gLive.fetch_add(static_cast<int64_t>(usable), std::memory_order_relaxed);
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void CountedFree(void* p) {
  if (p == nullptr) return;
  gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

using dvnt::Bytes;

// The full encoding of a transaction with one input and one output whose witness holds items of
// itemSize bytes (each 0x5A), items of them, written by hand so that this program measures only
// the decoder.
Bytes EncodeWitnessTx(uint32_t id, size_t items, size_t itemSize) {
  Bytes out;
  dvnt::AppendLE(out, uint32_t{2});
  out.push_back(0x00);
  out.push_back(0x01);
  out.push_back(1);  // one input
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<uint8_t>(id + i));
  dvnt::AppendLE(out, uint32_t{0});
  out.push_back(0);  // empty scriptSig
  dvnt::AppendLE(out, uint32_t{0xFFFFFFFF});
  out.push_back(1);  // one output
  dvnt::AppendLE(out, uint64_t{1000});
  out.push_back(22);
  out.push_back(0x00);
  out.push_back(0x14);
  for (int i = 0; i < 20; ++i) out.push_back(0x11);
  dvnt::util::AppendCompactSize(out, items);
  for (size_t i = 0; i < items; ++i) {
    dvnt::util::AppendCompactSize(out, itemSize);
    out.insert(out.end(), itemSize, 0x5A);
  }
  dvnt::AppendLE(out, uint32_t{0});
  return out;
}

// A transaction list of about 1 MB: txs transactions of the given witness shape.
Bytes EncodeList(size_t txs, size_t items, size_t itemSize) {
  Bytes out;
  dvnt::util::AppendCompactSize(out, txs);
  for (size_t i = 0; i < txs; ++i) {
    const Bytes tx = EncodeWitnessTx(static_cast<uint32_t>(i), items, itemSize);
    out.insert(out.end(), tx.begin(), tx.end());
  }
  return out;
}

// Arguments: transactions, witness items per transaction, bytes per item.
void BM_DecodeWitnessBlock(benchmark::State& state) {
  const Bytes data =
      EncodeList(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)),
                 static_cast<size_t>(state.range(2)));
  uint64_t allocated = 0, allocations = 0, accounted = 0;
  int64_t held = 0;
  for (auto _ : state) {
    const uint64_t a0 = gAllocated.load(), n0 = gAllocations.load();
    const int64_t l0 = gLive.load();
    auto txs = dvnt::primitives::DeserializeTransactions(data);
    if (!txs) {
      state.SkipWithError("decode failed");
      return;
    }
    allocated = gAllocated.load() - a0;
    allocations = gAllocations.load() - n0;
    held = gLive.load() - l0;
    benchmark::DoNotOptimize(txs->data());
    state.PauseTiming();
    accounted = 0;
    for (const auto& tx : *txs) accounted += tx->MemoryUsage();
    state.ResumeTiming();
  }
  const auto size = static_cast<double>(data.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["serialized_bytes"] = size;
  state.counters["alloc_bytes_per_byte"] = static_cast<double>(allocated) / size;
  state.counters["held_bytes_per_byte"] = static_cast<double>(held) / size;
  state.counters["accounted_bytes_per_byte"] = static_cast<double>(accounted) / size;
  state.counters["allocs_per_kb"] = static_cast<double>(allocations) * 1000.0 / size;
}

// Empty items: one byte on the wire each, the most items per byte a peer can send.
BENCHMARK(BM_DecodeWitnessBlock)->Args({100, 10'000, 0})->Unit(benchmark::kMillisecond);
// One-byte items, and a block of ordinary two-item witness spends (signature and key) for scale.
BENCHMARK(BM_DecodeWitnessBlock)->Args({100, 5'000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWitnessBlock)->Args({5'000, 2, 72})->Unit(benchmark::kMillisecond);

}  // namespace
