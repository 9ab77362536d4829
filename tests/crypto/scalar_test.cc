/*
 * Checks reduction, the range test and the zero test for 32-byte big-endian scalars against one
 * table of values around the secp256k1 group order n. Each row is decoded from hex once and the
 * same bytes go through all three functions, so their answers have to fit together at each
 * boundary.
 */
#include "crypto/scalar.h"

#include <gtest/gtest.h>

#include <string>

#include "util/hex.h"

namespace dvnt::crypto {
namespace {

// Text that does not decode to exactly 32 bytes records a failure showing that text, and the
// result stays all zero; the calling test carries on with it.
ScalarBytes FromHex32(std::string_view text) {
  auto bytes = util::FromHex(text);
  ScalarBytes s{};
  EXPECT_TRUE(bytes.has_value() && bytes->size() == s.size()) << text;
  if (bytes && bytes->size() == s.size()) std::copy(bytes->begin(), bytes->end(), s.begin());
  return s;
}

// One subtraction of n is enough for a 32-byte value, since 2^256 is less than 2n. In the last row
// 0x4200 - 0x4141 leaves 0xbf.
TEST(ScalarTest, ReduceAndRangeAtTheGroupOrder) {
  struct Case {
    std::string in, reduced;
    bool below, zero;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000", true, true},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
       "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true, false},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "0000000000000000000000000000000000000000000000000000000000000000", false, false},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142",
       "0000000000000000000000000000000000000000000000000000000000000001", false, false},
      // Borrows run across every byte.
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe", false, false},
      // Above n in a middle byte only, below it in the last one.
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364200",
       "00000000000000000000000000000000000000000000000000000000000000bf", false, false},
  };
  for (const auto& c : cases) {
    const ScalarBytes s = FromHex32(c.in);
    EXPECT_EQ(util::ToHex(ReduceModGroupOrder(s)), c.reduced) << c.in;
    EXPECT_EQ(IsBelowGroupOrder(s), c.below) << c.in;
    EXPECT_EQ(IsZeroScalar(s), c.zero) << c.in;
  }
}

}  // namespace
}  // namespace dvnt::crypto
