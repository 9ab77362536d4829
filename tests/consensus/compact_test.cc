#include "consensus/compact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dvnt::consensus {
namespace {

mpz_class Hex(const std::string& hex) { return mpz_class(hex, 16); }

// 256^n as a big integer.
mpz_class Bytes(unsigned n) {
  mpz_class v = 1;
  return v << (8 * n);
}

struct DecodeCase {
  uint32_t bits;
  mpz_class value;
  uint32_t reencoded;  // BigToCompact of value: bits itself when bits is in shortest form
};

TEST(CompactTest, DecodesKnownBitsAndReencodesShortestForm) {
  const DecodeCase cases[] = {
      {0x1d00ffff, 0xffff * Bytes(26), 0x1d00ffff},
      {0x207fffff, 0x7fffff * Bytes(29), 0x207fffff},
      {0x03123456, Hex("123456"), 0x03123456},
      {0x04123456, Hex("12345600"), 0x04123456},
      {0x05009234, Hex("92340000"), 0x05009234},  // 0x92 in the top byte would read as the sign
      {0x02123456, Hex("1234"), 0x02123400},      // the low mantissa byte is shifted out
      {0x01123456, Hex("12"), 0x01120000},
      // Exponent 1 keeps only the top mantissa byte: below 65536 nothing survives.
      {0x01003456, 0, 0},
      {0x0100ffff, 0, 0},
      {0x00123456, 0, 0},
      // The sign bit makes a non-zero value negative; a zero value stays zero, not negative.
      {0x04923456, -Hex("12345600"), 0x04923456},
      {0x01803456, 0, 0},
      {0x00800000, 0, 0},
      // Not in shortest form: mantissa 1 with exponent 34 is 256^31.
      {0x22000001, Bytes(31), 0x20010000},
      // Exponents far past 32 bytes still decode exactly.
      {0xff7fffff, 0x7fffff * Bytes(252), 0xff7fffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "bits 0x" << c.bits);
    EXPECT_EQ(CompactToBig(c.bits), c.value);
    EXPECT_EQ(BigToCompact(c.value), c.reencoded);
  }
}

TEST(CompactTest, EncodesSmallAndBoundaryValues) {
  const struct {
    mpz_class value;
    uint32_t bits;
  } cases[] = {
      {0, 0},
      {1, 0x01010000},
      {0x7f, 0x017f0000},
      {128, 0x02008000},  // a one-byte mantissa of 0x80 would set the sign bit
      {-128, 0x02808000},
      {0xffff, 0x0300ffff},
      {0x800000, 0x04008000},
      {Hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), 0x2100ffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.get_str(16));
    EXPECT_EQ(BigToCompact(c.value), c.bits);
  }
}

// Every normalised mantissa at every exponent, with either sign, survives decode and re-encode.
TEST(CompactTest, RoundTripsShortestForms) {
  const uint32_t mantissas[] = {0x008000, 0x008001, 0x123456, 0x7fffff, 0x00ffff, 0x7f0000};
  for (uint32_t exponent = 3; exponent <= 40; ++exponent) {
    for (uint32_t mantissa : mantissas) {
      for (uint32_t sign : {0u, 0x00800000u}) {
        const uint32_t bits = (exponent << 24) | sign | mantissa;
        EXPECT_EQ(BigToCompact(CompactToBig(bits)), bits) << std::hex << bits;
      }
    }
  }
}

// Encoding keeps the top bytes and drops the rest: the decoded value never exceeds the input and
// falls short of it by less than one unit of the last kept byte.
TEST(CompactTest, EncodingTruncatesBelowTheMantissa) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(20240601);
  for (int i = 0; i < 200; ++i) {
    const mpz_class value = rng.get_z_bits(1 + i % 256) + 1;
    const uint32_t bits = BigToCompact(value);
    const mpz_class decoded = CompactToBig(bits);
    const uint32_t exponent = bits >> 24;
    const mpz_class unit = exponent > 3 ? Bytes(exponent - 3) : mpz_class(1);
    EXPECT_LE(decoded, value) << value.get_str(16);
    EXPECT_LT(value - decoded, unit) << value.get_str(16);
    EXPECT_EQ(bits & 0x00800000, 0u);
  }
}

}  // namespace
}  // namespace dvnt::consensus
