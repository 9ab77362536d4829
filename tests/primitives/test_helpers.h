// Helpers shared by the primitives tests: hex literals, byte concatenation and a few transactions
// of different shapes.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "common/test_util.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/hex.h"

namespace dvnt::primitives::testing {

using dvnt::testing::Hex;

inline Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) Append(out, p);
  return out;
}

inline Bytes Repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

inline dvnt::Hash FilledHash(uint8_t byte) {
  dvnt::Hash h;
  h.fill(byte);
  return h;
}

// One input, one output, no witness.
inline Transaction SimpleTx(uint8_t seed = 1) {
  Transaction tx;
  tx.Version = 1;
  tx.Inputs.push_back(TxInput{OutPoint{FilledHash(seed), 3}, Bytes{0x51, 0x52}, 0xFFFFFFFE, {}});
  tx.Outputs.push_back(TxOutput{5000, Bytes{0x00, 0x14, seed}});
  tx.LockTime = 7;
  return tx;
}

// Three inputs (the first and last with witness stacks, one holding an empty item), two
// outputs, a negative value and a script long enough to need a 3-byte length.
inline Transaction WitnessTx() {
  Transaction tx;
  tx.Version = 2;
  tx.Inputs.push_back(
      TxInput{OutPoint{FilledHash(0xA1), 0}, {}, 0xFFFFFFFF, {Repeat(0x30, 72), Repeat(0x02, 33)}});
  tx.Inputs.push_back(TxInput{OutPoint{FilledHash(0xA2), 1}, Repeat(0x47, 300), 0, {}});
  tx.Inputs.push_back(TxInput{OutPoint{FilledHash(0xA3), 0xFFFFFFFF}, {}, 5, {Bytes{}, {0x01}}});
  tx.Outputs.push_back(TxOutput{-1, Repeat(0x6A, 253)});
  tx.Outputs.push_back(TxOutput{INT64_MAX, {}});
  tx.LockTime = 0xFFFFFFFF;
  return tx;
}

// A coinbase-shaped transaction.
inline Transaction CoinbaseTx() {
  Transaction tx;
  tx.Version = 1;
  tx.Inputs.push_back(TxInput{OutPoint{dvnt::Hash{}, 0xFFFFFFFF}, {0x01, 0x05}, 0xFFFFFFFF, {}});
  tx.Outputs.push_back(TxOutput{5000000000, Bytes{0x76, 0xA9}});
  return tx;
}

inline TxRef Ref(Transaction tx) { return std::make_shared<const Transaction>(std::move(tx)); }

inline constexpr std::string_view kTooShort = "data too short for deserialization";
inline constexpr std::string_view kBadVarInt = "invalid varint encoding";

}  // namespace dvnt::primitives::testing
