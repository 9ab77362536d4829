/*
 * Checks HKDF with SHA-256 against two RFC 5869 answers, then two properties of its output length.
 * Output is made in 32-byte blocks and cut to the requested size, so a longer request must begin
 * with the shorter one, and a request beyond 255 blocks must fail.
 */
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "util/hex.h"

namespace dvnt::crypto {
namespace {

using dvnt::testing::Hex;
using util::ToHex;

// RFC 5869 appendix A, test cases 1 (salt and info) and 3 (empty salt and info, the form of salt
// the transport uses).
TEST(HkdfTest, Rfc5869KnownAnswers) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    // Output length in bytes; 42 takes one full block and 10 bytes of a second, so both the
    // chaining of blocks and the final cut are exercised.
    size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto okm = HKDFSHA256(Hex(c.ikm), Hex(c.salt), Hex(c.info), c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().message();
    EXPECT_EQ(ToHex(*okm), c.okm);
  }
}

TEST(HkdfTest, LongerOutputExtendsTheShorter) {
  const Bytes ikm(32, 0x42);
  auto short_okm = HKDFSHA256(ikm, {}, AsBytes("label"), 32);
  // 128 bytes are four blocks; the first must equal the 32-byte output, as the requested length is
  // not an input to the hash.
  auto long_okm = HKDFSHA256(ikm, {}, AsBytes("label"), 128);
  ASSERT_TRUE(short_okm && long_okm);
  EXPECT_TRUE(std::equal(short_okm->begin(), short_okm->end(), long_okm->begin()));
}

TEST(HkdfTest, RefusesMoreThan255Blocks) {
  // The limit is 255 * 32 = 8160 bytes, because the block counter is a single byte; this asks for
  // 8161.
  auto okm = HKDFSHA256(Bytes(32, 1), {}, {}, 255 * 32 + 1);
  ASSERT_FALSE(okm.has_value());
  EXPECT_TRUE(okm.error().message().starts_with("hkdf: ")) << okm.error().message();
}

}  // namespace
}  // namespace dvnt::crypto
