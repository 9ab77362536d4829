/*
 * Pins how a coinbase transaction is built from height, value, output script and extra nonce. The
 * height push is tested alone first, then as the start of the input script, and last as part of a
 * whole transaction compared field by field.
 */
#include "primitives/coinbase.h"

#include <gtest/gtest.h>

#include <string>

#include "test_helpers.h"

namespace dvnt::primitives {
namespace {

using testing::Cat;
using testing::Hex;

// The push is a length byte, then the height little-endian in as few bytes as keep it positive.
// 127 fits in 7f, but 128 is 80 with the sign bit set, so a 00 follows and the length becomes 2.
// Zero still pushes one 00 byte, and UINT64_MAX needs nine bytes.
TEST(CoinbaseTest, ScriptHeightIsAMinimalPositivePush) {
  const struct {
    uint64_t height;
    const char* push;
  } cases[] = {
      {0, "0100"},           {1, "0101"},
      {127, "017f"},         {128, "028000"},
      {255, "02ff00"},       {256, "020001"},
      {0x7FFF, "02ff7f"},    {0x8000, "03008000"},
      {0x10000, "03000001"}, {UINT64_MAX, "09ffffffffffffffff00"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeScriptHeight(c.height), Hex(c.push)) << c.height;
}

TEST(CoinbaseTest, ScriptSigIsHeightPushThenNonceThenGenesisMessageAtHeightZero) {
  const uint64_t nonce = 0x0807060504030201;
  const Bytes nonce_le = Hex("0102030405060708");
  const Bytes message = Bytes(kGenesisCoinbaseMessage.begin(), kGenesisCoinbaseMessage.end());
  ASSERT_EQ(message.size(), 39u);

  const struct {
    uint64_t height;
    Bytes script_sig;
  } cases[] = {
      {0, Cat({Hex("0100"), nonce_le, message})},
      {1, Cat({Hex("0101"), nonce_le})},
      {128, Cat({Hex("028000"), nonce_le})},
      {256, Cat({Hex("020001"), nonce_le})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewCoinbaseTx(c.height, 1, {}, nonce).Inputs.at(0).ScriptSig, c.script_sig)
        << c.height;
  }
  // 2 bytes of height push + 8 of nonce + 39 of message = 49.
  EXPECT_EQ(NewCoinbaseTx(0, 1, {}, nonce).Inputs.at(0).ScriptSig.size(), 49u);
}

TEST(CoinbaseTest, TransactionShape) {
  const Bytes out_script = Hex("76a914000102030405060708090a0b0c0d0e0f1011121388ac");
  const Transaction tx = NewCoinbaseTx(300, 5000000000, out_script, 42);

  Transaction want;
  want.Version = 1;
  // The input spends nothing: a zero hash with the highest index. Height 300 is 0x012c, pushed as
  // 02 2c 01, and nonce 42 follows as eight little-endian bytes.
  want.Inputs.push_back(TxInput{OutPoint{dvnt::Hash{}, 0xFFFFFFFF},
                                Cat({Hex("022c01"), Hex("2a00000000000000")}),
                                0xFFFFFFFF,
                                {}});
  want.Outputs.push_back(TxOutput{5000000000, out_script});
  want.LockTime = 0;
  EXPECT_EQ(tx, want);
  EXPECT_TRUE(tx.IsCoinbase());
  EXPECT_EQ(tx.WTxID(), dvnt::Hash{});

  // Different extra nonces give different transaction ids.
  EXPECT_NE(NewCoinbaseTx(300, 5000000000, out_script, 43).TxID(), tx.TxID());
}

}  // namespace
}  // namespace dvnt::primitives
