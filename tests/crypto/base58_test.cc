/*
 * Pins Base58, its checksummed form and public key addresses to fixed strings, and checks that
 * decoding an encoded value returns the same bytes. The plain codec carries leading zero bytes as
 * leading '1' characters and reports bad text only through an empty result. The checksummed
 * decoder inherits that: an empty result has no room for a version and checksum, so bad characters
 * surface as a length error. The address test joins the layers by decoding what PubKeyToAddress
 * produced.
 */
#include "crypto/base58.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "util/hex.h"

namespace dvnt::crypto {
namespace {

using util::FromHex;

// Leading zero bytes add nothing to the number, so each is carried as one '1': 0000287fb4cd gives
// "11" for its two zero bytes, then "233QC4" for 287fb4cd. The digit '1' stands for 0, which is
// why 58 = 1 * 58 + 0 reads "21".
TEST(Base58Test, KnownAnswersBothWays) {
  struct Case {
    std::string hex, text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"0000287fb4cd", "11233QC4"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},  // "Hello World!"
      {"3a", "21"},                                       // 58 = "10" in base 58
      {"39", "z"},                                        // 57
  };
  for (const auto& c : cases) {
    Bytes data = *FromHex(c.hex);
    EXPECT_EQ(Base58Encode(data), c.text) << c.hex;
    EXPECT_EQ(Base58Decode(c.text), data) << c.text;
  }
}

TEST(Base58Test, RoundTripKeepsLeadingZeros) {
  std::mt19937 rng(42);
  for (int len = 0; len < 40; ++len) {
    // The second bound keeps the zeros inside data: length 0 runs once with none, length 2 runs
    // with 0, 1 and 2.
    for (int zeros = 0; zeros <= 3 && zeros <= len; ++zeros) {
      Bytes data(len);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      for (int i = 0; i < zeros; ++i) data[i] = 0;
      EXPECT_EQ(Base58Decode(Base58Encode(data)), data) << util::ToHex(data);
    }
  }
}

TEST(Base58Test, CharactersOutsideTheAlphabetGiveNothing) {
  // The NUL case needs the count constructor: a plain "\0" literal would convert to an empty
  // string and test no character at all.
  const std::string texts[] = {
      "0", "O", "I", "l", "abc0", "1 2", "+", "\xc3\xa9", std::string(1, '\0')};
  for (const std::string& text : texts) {
    EXPECT_TRUE(Base58Decode(text).empty()) << text;
  }
}

TEST(Base58CheckTest, ZeroPayloadKeepsOneCharacterPerZeroByte) {
  const Bytes zeros(20, 0);
  std::string text = Base58CheckEncode(0, zeros);
  // The version and the 20 payload bytes make 21 zero bytes, hence 21 '1' characters. The four
  // checksum bytes take six more, so the text has 27 characters and the first other one is at
  // index 21.
  EXPECT_EQ(text, "1111111111111111111114oLvT2");
  EXPECT_EQ(text.size(), 27u);
  EXPECT_EQ(text.find_first_not_of('1'), 21u);
  auto decoded = Base58CheckDecode(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->Version, 0);
  EXPECT_EQ(decoded->Payload, zeros);
}

TEST(Base58CheckTest, PayloadOfAnyLengthRoundTrips) {
  for (size_t len : {0u, 1u, 20u, 32u, 64u}) {
    Bytes payload(len);
    // The cast wraps at 256: index 6 gives 223, index 7 gives 260, stored as 4.
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 37 + 1);
    auto decoded = Base58CheckDecode(Base58CheckEncode(0xC4, payload));
    ASSERT_TRUE(decoded.has_value()) << len << ": " << decoded.error().message();
    EXPECT_EQ(decoded->Version, 0xC4);
    EXPECT_EQ(decoded->Payload, payload);
  }
  EXPECT_EQ(Base58CheckEncode(5, {}), "dDc8z6");
}

TEST(Base58CheckTest, DecodeErrors) {
  const std::string good = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
  ASSERT_TRUE(Base58CheckDecode(good).has_value());

  // A text needs five bytes, one for the version and four for the checksum. "2NEpo" is below 58^5
  // = 656356768, so it fills at most four, while "11111" is exactly five zero bytes and gets as
  // far as the checksum. Turning the final H into J adds one to the number; a '1' in front adds a
  // zero byte to the checksummed data.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "base58check: too short"},
      {"1111", "base58check: too short"},  // four zero bytes: no room for a version
      {"2NEpo", "base58check: too short"},
      // Characters outside the alphabet decode to nothing, which is too short, never a checksum
      // mismatch.
      {"0" + good.substr(1), "base58check: too short"},
      {good.substr(0, 10) + "O" + good.substr(11), "base58check: too short"},
      {good.substr(0, 10) + "I" + good.substr(11), "base58check: too short"},
      {good.substr(0, 10) + "l" + good.substr(11), "base58check: too short"},
      {good + "\xc3\xa9", "base58check: too short"},
      {good.substr(0, good.size() - 1) + "J", "base58check: invalid checksum"},
      {"1" + good, "base58check: invalid checksum"},
      {"11111", "base58check: invalid checksum"},
  };
  for (const auto& c : cases) {
    auto decoded = Base58CheckDecode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error) << c.text;
  }
}

TEST(PubKeyToAddressTest, HashesTheKeyBytesAsGiven) {
  // The compressed public key of private key 1.
  const Bytes pub = *FromHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_EQ(PubKeyToAddress(pub, 0x00), "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
  // The version byte leads the encoded number and is covered by the checksum, so the same key
  // gives a quite different text here.
  EXPECT_EQ(PubKeyToAddress(pub, 0x1E), "DFpN6QqFfUm3gKNaxN6tNcab1FArL9cZLE");

  auto decoded = Base58CheckDecode(*PubKeyToAddress(pub, 0x1E));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Version, 0x1E);
  EXPECT_EQ(decoded->Payload.size(), 20u);

  // No check of the key's form: any non-empty bytes make an address.
  EXPECT_TRUE(PubKeyToAddress(Bytes{0x42}, 0).has_value());
  auto empty = PubKeyToAddress(Bytes{}, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "public key bytes cannot be empty");
}

}  // namespace
}  // namespace dvnt::crypto
