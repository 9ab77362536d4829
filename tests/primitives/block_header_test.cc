/*
 * Pins the 96-byte encoding of a block header and the hash taken over it. One header with
 * distinctive field values is compared with a hand-written encoding, hashed against a fixed
 * digest, and decoded again from exact, overlong and short input. The encoding carries the rest: a
 * change to field order or width breaks both the layout test and that header's fixed digest.
 */
#include "primitives/block_header.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "test_helpers.h"
#include "util/hex.h"

namespace dvnt::primitives {
namespace {

using testing::Hex;
using testing::kTooShort;

// Every field distinct and the signed and 64-bit fields at awkward values.
BlockHeader DistinctHeader() {
  BlockHeader h;
  h.Version = 0x01020304;
  for (uint8_t i = 0; i < 32; ++i) {
    // PreviousHash runs 0x10 to 0x2f and MerkleRoot 0x30 to 0x4f, so swapped, reversed or shifted
    // hashes show up in the encoding.
    h.PreviousHash[i] = 0x10 + i;
    h.MerkleRoot[i] = 0x30 + i;
  }
  // Negative on purpose: in 64-bit two's complement -2 is fe followed by seven ff bytes, which a
  // narrower or unsigned-only path would get wrong.
  h.Timestamp = -2;
  h.Bits = 0x1d00ffff;
  h.Nonce = UINT64_MAX;
  h.Height = 0x0102030405060708;
  return h;
}

TEST(BlockHeaderTest, EncodingIsLittleEndianFieldsAtFixedOffsets) {
  // The widths add up to the header size: 4 + 32 + 32 + 8 + 4 + 8 + 8 = 96.
  const Bytes want =
      Hex("04030201"                                                          // Version
          "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"  // PreviousHash
          "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f"  // MerkleRoot
          "feffffffffffffff"                                                  // Timestamp -2
          "ffff001d"                                                          // Bits
          "ffffffffffffffff"                                                  // Nonce
          "0807060504030201");                                                // Height
  const auto got = DistinctHeader().Serialize();
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
}

TEST(BlockHeaderTest, HashIsDoubleSha3OfTheEncoding) {
  // Known answers computed independently of this code.
  EXPECT_EQ(util::ToHex(BlockHeader{}.Hash()),
            "9dcb0d6ee0ade399575e13eaf305066ec61bc65049b94db86f6badf3ae359744");
  const BlockHeader h = DistinctHeader();
  EXPECT_EQ(util::ToHex(h.Hash()),
            "698625996ac81d2eef38cd66fe81b420af51d5c1f376610647440755b3ae5d92");
  EXPECT_EQ(h.Hash(), crypto::DoubleSHA3256(h.Serialize()));
  EXPECT_EQ(DVNTHash(h), h.Hash());
}

TEST(BlockHeaderTest, RoundTripsAndIgnoresBytesAfterTheHeader) {
  for (const BlockHeader& h : {BlockHeader{}, DistinctHeader()}) {
    const auto encoded = h.Serialize();
    auto decoded = DeserializeBlockHeader(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, h);

    // 100 bytes: the first 96 are the header, the rest is not looked at.
    Bytes longer(encoded.begin(), encoded.end());
    longer.insert(longer.end(), {0xde, 0xad, 0xbe, 0xef});
    auto from_longer = DeserializeBlockHeader(longer);
    ASSERT_TRUE(from_longer.has_value());
    EXPECT_EQ(*from_longer, h);
  }
}

TEST(BlockHeaderTest, ShorterThan96BytesIsRefused) {
  const auto encoded = DistinctHeader().Serialize();
  // 88 bytes is a header lacking just its 8-byte Height, and 95 is one byte short.
  for (size_t n : {size_t{0}, size_t{1}, size_t{88}, size_t{95}}) {
    auto decoded = DeserializeBlockHeader(ByteView(encoded).first(n));
    ASSERT_FALSE(decoded.has_value()) << n;
    EXPECT_EQ(decoded.error().message(), kTooShort);
  }
}

}  // namespace
}  // namespace dvnt::primitives
