// The "cmpctblock" decoder on hostile bytes.
#include "fuzz_target.h"
#include "round_trip.h"

using namespace dvnt;
using namespace dvnt::fuzz;

// Passes input through RoundTrip, which returns quietly on a rejected payload and aborts if a
// decoded one does not re-encode to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip(data, size, network::DecodeCmpctBlockMsg);
  return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const primitives::Block block = SeedBlock();
  std::vector<Hash> wtxids;
  for (const auto& tx : block.Txs) wtxids.push_back(tx->WTxID());
  // SeedBlock makes three transactions, so 2 is the last index.
  const std::vector<uint32_t> prefill{2};
  return {network::MakeCompactBlock(block, wtxids, 1).Encode(),
          network::MakeCompactBlock(block, wtxids, 2, prefill).Encode()};
}
