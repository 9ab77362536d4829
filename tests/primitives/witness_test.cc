// The witness stack held in one buffer: it reads like a list of byte strings, encodes byte for
// byte as the list did, and a decoded transaction of many small items takes memory in proportion
// to its encoding.
#include "primitives/witness.h"

#include <gtest/gtest.h>

#include <vector>

#include "primitives/transaction.h"
#include "util/compact_size.h"

namespace dvnt::primitives {
namespace {

TEST(WitnessTest, ReadsLikeAListOfItems) {
  const std::vector<Bytes> items = {{0x01, 0x02}, {}, Bytes(300, 0xAB), {0x7F}};
  Witness w;
  for (const Bytes& item : items) w.push_back(item);
  ASSERT_EQ(w.size(), items.size());
  EXPECT_FALSE(w.empty());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(Bytes(w[i].begin(), w[i].end()), items[i]) << i;
  }
  std::vector<Bytes> iterated;
  for (ByteView item : w) iterated.emplace_back(item.begin(), item.end());
  EXPECT_EQ(iterated, items);
  EXPECT_EQ(w.end() - w.begin(), 4);
  EXPECT_EQ(Bytes(w.back().begin(), w.back().end()), Bytes{0x7F});

  // Equality is by items, whatever the construction.
  EXPECT_EQ(w, Witness(items));
  EXPECT_EQ((Witness{{0x01, 0x02}, {}, Bytes(300, 0xAB), {0x7F}}), w);
  EXPECT_NE(Witness({{0x01}, {0x02}}), Witness({{0x01, 0x02}}));
  EXPECT_NE(Witness({{}}), Witness{});

  // Serialized size: count, then each length and item.
  EXPECT_EQ(w.SerializedSize(), 1 + (1 + 2) + 1 + (3 + 300) + (1 + 1));
  EXPECT_EQ(Witness{}.SerializedSize(), 1u);
  w.clear();
  EXPECT_TRUE(w.empty());
}

// A transaction whose only input carries items empty witness items.
Bytes EmptyItemsTx(size_t items) {
  Transaction tx;
  tx.Version = 2;
  tx.Inputs.push_back(TxInput{OutPoint{Hash{}, 7}, {}, 0xFFFFFFFF, {}});
  tx.Outputs.push_back(TxOutput{1000, Bytes{0x51}});
  for (size_t i = 0; i < items; ++i) tx.Inputs[0].Witness.push_back({});
  return tx.Serialize();
}

TEST(WitnessTest, DecodedMemoryIsASmallFactorOfTheEncoding) {
  for (size_t items : {0, 1, 252, 253, 100'000}) {
    SCOPED_TRACE(items);
    const Bytes encoded = EmptyItemsTx(items);
    auto decoded = DeserializeTx(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Tx.Serialize(), encoded);
    EXPECT_EQ(decoded->Tx.Inputs[0].Witness.size(), items);
    // Four bytes of offset per one-byte item, and the record's own few hundred bytes.
    EXPECT_LE(decoded->Tx.MemoryUsage(), 5 * encoded.size() + 512);
  }
}

TEST(WitnessTest, DecoderRefusesItemsRunningPastTheEnd) {
  Bytes encoded = EmptyItemsTx(3);
  // The last item claims two bytes that the lock time only partly holds.
  encoded[encoded.size() - 5] = 0x06;
  auto decoded = DeserializeTx(encoded);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "data too short for deserialization");
}

}  // namespace
}  // namespace dvnt::primitives
