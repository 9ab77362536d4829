// The 96-byte block header: version, parent hash, merkle root, time, compact target, 64-bit nonce
// and the block's own height. Its double SHA3-256 is both the block hash and the proof-of-work
// hash.
#pragma once

#include <array>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::primitives {

inline constexpr size_t kHeaderSize = 96;

struct BlockHeader {
  uint32_t Version = 0;
  dvnt::Hash PreviousHash{};  // all zero in the genesis block
  dvnt::Hash MerkleRoot{};
  int64_t Timestamp = 0;  // Unix seconds
  uint32_t Bits = 0;      // compact target
  uint64_t Nonce = 0;
  uint64_t Height = 0;  // the genesis block has height 0

  // Little-endian fields at offsets 0, 4, 36, 68, 76, 80 and 88; no padding.
  std::array<uint8_t, kHeaderSize> Serialize() const;
  // DoubleSHA3256 of Serialize().
  dvnt::Hash Hash() const;

  bool operator==(const BlockHeader&) const = default;
};

// Reads the first 96 bytes (longer input is accepted, the rest ignored); shorter input fails with
// "data too short for deserialization".
Result<BlockHeader> DeserializeBlockHeader(ByteView data);

// The block hash of a header; the same value as header.Hash().
inline dvnt::Hash DVNTHash(const BlockHeader& header) { return header.Hash(); }

}  // namespace dvnt::primitives
