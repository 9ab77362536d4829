// The header the nonce-search benchmarks hash: its target is 1, so no nonce meets it and a search
// runs through every nonce it is given, comparing each hash.
#pragma once

#include "primitives/block_header.h"

namespace dvnt::bench {

inline primitives::BlockHeader UnreachableHeader() {
  primitives::BlockHeader h;
  h.Version = 1;
  h.PreviousHash.fill(0x11);
  h.MerkleRoot.fill(0x22);
  h.Timestamp = 1'700'000'000;
  h.Bits = 0x03000001;
  h.Height = 123456;
  return h;
}

}  // namespace dvnt::bench
