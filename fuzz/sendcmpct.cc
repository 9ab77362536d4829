// The "sendcmpct" decoder on hostile bytes.
#include "fuzz_target.h"
#include "round_trip.h"

using namespace dvnt;
using namespace dvnt::fuzz;

// Puts the decoder through RoundTrip, with two valid messages as seeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip(data, size, network::DecodeSendCmpctMsg);
  return 0;
}

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // The seeds differ in both fields, so mutations start from either flag value.
  return {network::SendCmpctMsg{true, 1}.Encode(), network::SendCmpctMsg{false, 2}.Encode()};
}
