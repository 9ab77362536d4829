/*
 * Checks the script template functions: building a P2PKH script from a 20-byte hash, recognising
 * the P2PKH, P2WPKH and P2TR shapes, and extracting the hash or key from them. The two witness
 * templates are put together by hand from a leading opcode, a push length and a payload, so their
 * recognisers are tested against bytes that do not come from the code under test.
 */
#include "primitives/script.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_helpers.h"

namespace dvnt::primitives {
namespace {

using testing::Cat;
using testing::Hex;
using testing::Repeat;

Hash20 SampleHash20() {
  Hash20 h;
  // Distinct bytes 0xC0 to 0xD3, so a hash copied in the wrong order or shifted by one fails the
  // comparison.
  for (uint8_t i = 0; i < 20; ++i) h[i] = 0xC0 + i;
  return h;
}

TEST(ScriptTest, P2PKHScriptLayout) {
  const Bytes script = P2PKHScript(SampleHash20());
  EXPECT_EQ(script, Hex("76a914c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d388ac"));
  EXPECT_TRUE(IsP2PKHScript(script));
  EXPECT_EQ(ExtractP2PKHHash(script), SampleHash20());
}

// Each template with the shape it accepts; every fixed byte changed and every length off by one
// must be refused.
TEST(ScriptTest, TemplatesAcceptOnlyTheirExactShape) {
  const Bytes p2pkh = P2PKHScript(SampleHash20());
  const Bytes p2wpkh = Cat({Bytes{0x00, 0x14}, Repeat(0x33, 20)});
  const Bytes p2tr = Cat({Bytes{0x51, 0x20}, Repeat(0x44, 32)});

  const struct {
    const char* name;
    Bytes good;
    std::vector<size_t> fixed;  // positions of the template's fixed bytes
    bool (*is)(ByteView);
  } templates[] = {
      {"p2pkh", p2pkh, {0, 1, 2, 23, 24}, IsP2PKHScript},
      {"p2wpkh", p2wpkh, {0, 1}, IsP2WPKHScript},
      {"p2tr", p2tr, {0, 1}, IsP2TRScript},
  };
  for (const auto& t : templates) {
    EXPECT_TRUE(t.is(t.good)) << t.name;
    for (size_t pos : t.fixed) {
      Bytes bad = t.good;
      // One flipped bit leaves the length alone, so the byte itself must cause the refusal: for
      // p2wpkh, 0x14 becomes 0x15 while the script stays 22 bytes long.
      bad[pos] ^= 0x01;
      EXPECT_FALSE(t.is(bad)) << t.name << " byte " << pos;
    }
    Bytes longer = t.good;
    longer.push_back(0x00);
    EXPECT_FALSE(t.is(longer)) << t.name;
    EXPECT_FALSE(t.is(ByteView(t.good).first(t.good.size() - 1))) << t.name;
    EXPECT_FALSE(t.is({})) << t.name;
  }
  // The templates do not mistake one another.
  EXPECT_FALSE(IsP2WPKHScript(p2tr));
  EXPECT_FALSE(IsP2TRScript(p2wpkh));
  EXPECT_FALSE(IsP2PKHScript(p2wpkh));
}

TEST(ScriptTest, ExtractionReturnsThePayloadOrNothing) {
  const Bytes p2wpkh = Cat({Bytes{0x00, 0x14}, Repeat(0x33, 20)});
  const Bytes p2tr = Cat({Bytes{0x51, 0x20}, Repeat(0x44, 32)});
  Hash20 h20;
  h20.fill(0x33);
  dvnt::Hash key;
  key.fill(0x44);

  EXPECT_EQ(ExtractP2WPKHHash(p2wpkh), h20);
  EXPECT_EQ(ExtractP2TRKey(p2tr), key);
  // This payload is 20 bytes long too, yet the wrong template gives nullopt.
  EXPECT_EQ(ExtractP2PKHHash(p2wpkh), std::nullopt);
  EXPECT_EQ(ExtractP2WPKHHash(p2tr), std::nullopt);
  EXPECT_EQ(ExtractP2TRKey(p2wpkh), std::nullopt);
  EXPECT_EQ(ExtractP2PKHHash({}), std::nullopt);
}

}  // namespace
}  // namespace dvnt::primitives
