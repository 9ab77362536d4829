/*
 * Checks that a block encodes as its header followed by its transaction list, and that sizes,
 * equality and decoding agree with that layout. A shared sample block feeds the tests, which
 * compare it with separately built encodings, round-trip it, cut it at each possible length and
 * put an oversized transaction count behind its header.
 */
#include "primitives/block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "primitives/varint.h"
#include "test_helpers.h"

namespace dvnt::primitives {
namespace {

using testing::Cat;
using testing::CoinbaseTx;
using testing::FilledHash;
using testing::Hex;
using testing::kBadVarInt;
using testing::kTooShort;
using testing::Ref;
using testing::SimpleTx;
using testing::WitnessTx;

Block SampleBlock() {
  Block b;
  b.Header.Version = 1;
  b.Header.PreviousHash = FilledHash(0x42);
  b.Header.MerkleRoot = FilledHash(0x43);
  b.Header.Timestamp = 1700000000;
  b.Header.Bits = 0x1e0fffff;
  b.Header.Nonce = 99;
  b.Header.Height = 12;
  b.Txs = {Ref(CoinbaseTx()), Ref(SimpleTx()), Ref(WitnessTx())};
  return b;
}

TEST(BlockTest, EncodingIsHeaderThenTransactionList) {
  const Block b = SampleBlock();
  const auto header = b.Header.Serialize();
  EXPECT_EQ(b.Serialize(), Cat({header, SerializeTransactions(b.Txs)}));
}

TEST(BlockTest, SizeAndWeightFromTheEncodings) {
  Block many = SampleBlock();
  // With the sample's three this makes 303 transactions, a count too large for a single byte, so
  // the size of the count prefix matters too. The cast wraps after 255, so the last 44 repeat
  // earlier ones, which does not matter for sizes.
  for (int i = 0; i < 300; ++i) many.Txs.push_back(Ref(SimpleTx(static_cast<uint8_t>(i))));
  for (const Block& b : {Block{}, SampleBlock(), many}) {
    size_t base = 96 + EncodeVarIntPub(b.Txs.size()).size();
    for (const TxRef& tx : b.Txs) base += tx->SerializeBase().size();
    EXPECT_EQ(b.BaseSize(), base) << b.Txs.size();
    // The full encoding counts once and the base encoding three more times, so a base byte weighs
    // 4 and a byte found only in the full encoding weighs 1.
    EXPECT_EQ(b.Weight(), 3 * base + b.Serialize().size()) << b.Txs.size();
  }
}

TEST(BlockTest, RoundTrips) {
  for (const Block& b : {Block{}, SampleBlock()}) {
    const Bytes encoded = b.Serialize();
    auto decoded = DeserializeBlock(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, b);
    EXPECT_EQ(decoded->Serialize(), encoded);
  }
}

TEST(BlockTest, EqualityComparesTransactionsByValue) {
  Block a = SampleBlock();
  Block b = SampleBlock();  // same content, different references
  EXPECT_EQ(a, b);
  b.Txs[2] = Ref(SimpleTx(9));
  EXPECT_NE(a, b);
  b = SampleBlock();
  b.Header.Nonce++;
  EXPECT_NE(a, b);
}

TEST(BlockTest, RefusesTruncations) {
  const Bytes encoded = SampleBlock().Serialize();
  for (size_t n = 0; n < encoded.size(); ++n) {
    auto decoded = DeserializeBlock(ByteView(encoded).first(n));
    // A cut here leaves the header whole and no count byte at all, the one shortened form that
    // decodes.
    if (n == 96) {
      // The header alone: an empty transaction list, which decodes to no transactions.
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(decoded->Txs.empty());
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << "cut at " << n;
    const std::string& message = decoded.error().message();
    if (n < 96) {
      EXPECT_EQ(message, kTooShort) << "cut at " << n;
    } else {
      // Past the header a cut may fall inside a variable-length integer or inside a field, so
      // either error is acceptable.
      EXPECT_TRUE(message == kTooShort || message == kBadVarInt)
          << "cut at " << n << ": " << message;
    }
  }
}

TEST(BlockTest, HostileTransactionCountFailsWithoutAllocating) {
  const auto header = SampleBlock().Header.Serialize();
  // The ff prefix announces an eight-byte count; read little-endian, the first is 2^32 and the
  // second 2^64 - 1. Only one transaction follows, so decoding has to end with the too-short
  // error.
  for (const char* hostile : {"ff0000000001000000", "ffffffffffffffffff"}) {
    auto decoded = DeserializeBlock(Cat({header, Hex(hostile), SimpleTx().Serialize()}));
    ASSERT_FALSE(decoded.has_value()) << hostile;
    EXPECT_EQ(decoded.error().message(), kTooShort) << hostile;
  }
}

}  // namespace
}  // namespace dvnt::primitives
