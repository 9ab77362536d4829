// The property every decoder target checks: whatever decodes encodes back to a payload that
// decodes to the same record, so a decoder keeps nothing it could not send again. A failure
// aborts, which both fuzz drivers report.
#pragma once

#include <cstdlib>

#include "network/relay/compact_block.h"
#include "primitives/block.h"

namespace dvnt::fuzz {

template <typename Decode>
void RoundTrip(const uint8_t* data, size_t size, Decode decode) {
  auto first = decode(ByteView(data, size));
  if (!first) return;
  const Bytes again = first->Encode();
  auto second = decode(again);
  if (!second || second->Encode() != again) std::abort();
}

// A small block whose compact form and transactions make good seeds.
inline primitives::Block SeedBlock() {
  primitives::Block block;
  for (uint32_t i = 0; i < 3; ++i) {
    primitives::Transaction tx;
    tx.Version = 1;
    tx.Inputs.push_back(
        {{Hash{static_cast<uint8_t>(i)}, i == 0 ? 0xFFFFFFFF : i}, Bytes{1, 2}, 0, {}});
    tx.Outputs.push_back({5000 + i, Bytes{0x51}});
    block.Txs.push_back(std::make_shared<const primitives::Transaction>(std::move(tx)));
  }
  block.Header.Height = 7;
  return block;
}

}  // namespace dvnt::fuzz
