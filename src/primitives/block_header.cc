/*
 * Converts block headers to and from a fixed byte layout and hashes that encoding. Serialize and
 * DeserializeBlockHeader must agree on every offset, and a change to the layout changes the block
 * hashes too.
 */
#include "primitives/block_header.h"

#include <cstring>

#include "crypto/keccak.h"

namespace dvnt::primitives {
namespace {

template <typename T>
void PutLE(uint8_t* p, T v) {
  // Shifting keeps the order independent of the host: the uint32_t 0x01020304 is stored as 04 03
  // 02 01.
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, kHeaderSize> BlockHeader::Serialize() const {
  // Starts uninitialised; the writes below cover every byte, the last one filling 88 to 95.
  std::array<uint8_t, kHeaderSize> out;
  PutLE(&out[0], Version);
  std::memcpy(&out[4], PreviousHash.data(), 32);
  std::memcpy(&out[36], MerkleRoot.data(), 32);
  PutLE(&out[68], static_cast<uint64_t>(Timestamp));
  PutLE(&out[76], Bits);
  PutLE(&out[80], Nonce);
  PutLE(&out[88], Height);
  return out;
}

dvnt::Hash BlockHeader::Hash() const { return crypto::DoubleSHA3256Header(Serialize()); }

Result<BlockHeader> DeserializeBlockHeader(ByteView data) {
  if (data.size() < kHeaderSize) return Failf("data too short for deserialization");
  BlockHeader h;
  h.Version = ReadLE<uint32_t>(&data[0]);
  h.PreviousHash = ToArray<32>(&data[4]);
  h.MerkleRoot = ToArray<32>(&data[36]);
  h.Timestamp = static_cast<int64_t>(ReadLE<uint64_t>(&data[68]));
  h.Bits = ReadLE<uint32_t>(&data[76]);
  h.Nonce = ReadLE<uint64_t>(&data[80]);
  h.Height = ReadLE<uint64_t>(&data[88]);
  return h;
}

}  // namespace dvnt::primitives
