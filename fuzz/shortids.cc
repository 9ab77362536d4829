// The decoder of "invshort" and "getdatashort" on hostile bytes.
#include "fuzz_target.h"
#include "network/relay/short_tx.h"
#include "round_trip.h"

using namespace dvnt;
using namespace dvnt::fuzz;

// One RoundTrip check serves both messages because they share a decoder; input it rejects simply
// passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip(data, size, network::DecodeShortTxIdsMsg);
  return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // The ids include the largest 64-bit value; the second seed covers the empty list.
  return {network::ShortTxIdsMsg{{1, 0xFFFFFFFFFFFFFFFF, 42}}.Encode(),
          network::ShortTxIdsMsg{}.Encode()};
}
