// Transactions by short id: the messages byte for byte, their decoders on malformed input, and
// the bounded index of what short ids stand for.
#include "network/relay/short_tx.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace dvnt::network {
namespace {

TEST(ShortTxTest, MessagesByteForByte) {
  EXPECT_EQ(util::ToHex(SendInvShortMsg{}.Encode()), "0100000000000000");
  EXPECT_EQ(DecodeSendInvShortMsg(SendInvShortMsg{7}.Encode()).value(), SendInvShortMsg{7});

  Hash txid{};
  for (size_t i = 0; i < txid.size(); ++i) txid[i] = static_cast<uint8_t>(i + 1);
  const ShortTxIdsMsg msg{{ShortTxId(txid), 0xFFEEDDCCBBAA9988}};
  // The count, then each id as the first eight bytes of its txid.
  EXPECT_EQ(util::ToHex(msg.Encode()),
            "02"
            "0102030405060708"
            "8899aabbccddeeff");
  EXPECT_EQ(DecodeShortTxIdsMsg(msg.Encode()).value(), msg);
  EXPECT_EQ(DecodeShortTxIdsMsg(Bytes{0}).value(), ShortTxIdsMsg{});

  // The in-flight key of an id holds the id and can never be a txid of the index.
  const Hash key = ShortTxKey(ShortTxId(txid));
  EXPECT_EQ(ShortTxKeyId(key), ShortTxId(txid));
  EXPECT_EQ(util::ToHex(key), "0102030405060708" + std::string(48, 'f'));
}

TEST(ShortTxTest, MalformedPayloadsAreRefusedBeforeAnythingIsAllocated) {
  EXPECT_FALSE(DecodeShortTxIdsMsg({}).has_value());  // no count
  for (const Bytes& payload : {
           Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8, 9},
           // A count of 2^64-1 over 8 bytes: refused by the bytes present, nothing reserved.
           Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8},
       }) {
    auto got = DecodeShortTxIdsMsg(payload);
    ASSERT_FALSE(got.has_value()) << util::ToHex(payload);
    EXPECT_EQ(got.error().message(), "short ids msg truncated");
  }
  for (size_t size : {0, 7, 9}) {
    auto got = DecodeSendInvShortMsg(Bytes(size, 1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "sendinvshort msg must be 8 bytes");
  }
}

TEST(ShortTxTest, IndexForgetsTheOldestAndAnIdTwoTransactionsShare) {
  ShortTxIndex index(3);
  auto txid = [](uint8_t first, uint8_t last) {
    Hash h{};
    h[0] = first;
    h[31] = last;
    return h;
  };
  for (uint8_t i = 1; i <= 3; ++i) index.Add(txid(i, 0));
  EXPECT_EQ(index.Find(ShortTxId(txid(1, 0))), txid(1, 0));
  // Another transaction with the same short id: the id stands for neither, without taking room.
  index.Add(txid(2, 0));
  EXPECT_FALSE(index.Ambiguous(ShortTxId(txid(2, 0))));
  index.Add(txid(2, 9));
  EXPECT_EQ(index.Find(ShortTxId(txid(2, 0))), std::nullopt);
  EXPECT_TRUE(index.Ambiguous(ShortTxId(txid(2, 0))));
  index.Add(txid(4, 0));
  EXPECT_EQ(index.Find(ShortTxId(txid(1, 0))), std::nullopt);
  EXPECT_FALSE(index.Ambiguous(ShortTxId(txid(1, 0))));
  for (uint8_t i = 3; i <= 4; ++i) EXPECT_EQ(index.Find(ShortTxId(txid(i, 0))), txid(i, 0));
  EXPECT_TRUE(IsShortTxKey(ShortTxKey(5)));
  EXPECT_FALSE(IsShortTxKey(txid(5, 0xFF)));
  ShortTxIndex off(0);
  off.Add(txid(1, 0));
  EXPECT_EQ(off.Find(ShortTxId(txid(1, 0))), std::nullopt);
}

}  // namespace
}  // namespace dvnt::network
