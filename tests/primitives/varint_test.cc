/*
 * Checks the CompactSize functions in both directions: values at the width boundaries must take
 * their shortest form, report that length and decode back to themselves. The decoder is more
 * lenient than the encoder, as it also takes longer forms, but it refuses data that ends inside a
 * number.
 */
#include "primitives/varint.h"

#include <gtest/gtest.h>

#include "test_helpers.h"

namespace dvnt::primitives {
namespace {

using testing::Hex;
using testing::kBadVarInt;

struct VarIntCase {
  uint64_t value;
  const char* hex;  // shortest encoding
};

// Both sides of every width boundary.
constexpr VarIntCase kCases[] = {
    {0, "00"},
    {0xFC, "fc"},
    {0xFD, "fdfd00"},
    {0xFFFF, "fdffff"},
    {0x10000, "fe00000100"},
    {0xFFFFFFFF, "feffffffff"},
    {0x100000000, "ff0000000001000000"},
    {UINT64_MAX, "ffffffffffffffffff"},
};

TEST(VarIntTest, EncodesShortestFormAndDecodesItBack) {
  for (const auto& c : kCases) {
    const Bytes want = Hex(c.hex);
    EXPECT_EQ(EncodeVarIntPub(c.value), want) << c.value;
    EXPECT_EQ(VarIntLen(c.value), want.size()) << c.value;

    Bytes buf = {0xAB};  // appends after what is already there
    encodeVarInt(buf, c.value);
    EXPECT_EQ(buf, testing::Cat({Bytes{0xAB}, want}));

    // The tail shows that the decoder reports the bytes it used and not the bytes it was given.
    Bytes with_tail = testing::Cat({want, Bytes{0x99, 0x99}});
    auto decoded = DecodeVarInt(with_tail);
    ASSERT_TRUE(decoded.has_value()) << c.value;
    EXPECT_EQ(decoded->first, c.value);
    EXPECT_EQ(decoded->second, want.size());
  }
}

TEST(VarIntTest, AcceptsNonShortestForms) {
  const struct {
    const char* hex;
    uint64_t value;
    size_t used;
  } cases[] = {
      {"fd0100", 1, 3},
      {"fe01000000", 1, 5},
      {"ff0100000000000000", 1, 9},
      {"fe00000000", 0, 5},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeVarInt(Hex(c.hex));
    ASSERT_TRUE(decoded.has_value()) << c.hex;
    EXPECT_EQ(decoded->first, c.value) << c.hex;
    // The length is that of the form read, not of the shortest one: fd0100 is the value 1 and uses
    // 3 bytes, where VarIntLen(1) is 1.
    EXPECT_EQ(decoded->second, c.used) << c.hex;
  }
}

TEST(VarIntTest, RefusesEmptyOrShortData) {
  // After the prefix, fd needs 2 bytes, fe 4 and ff 8; these have at least one too few.
  for (const char* hex : {"", "fd", "fd01", "fe010000", "ff01000000000000"}) {
    auto decoded = DecodeVarInt(Hex(hex));
    ASSERT_FALSE(decoded.has_value()) << hex;
    EXPECT_EQ(decoded.error().message(), kBadVarInt) << hex;
  }
}

}  // namespace
}  // namespace dvnt::primitives
