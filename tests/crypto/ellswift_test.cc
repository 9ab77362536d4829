/*
 * Checks the 64-byte ElligatorSwift encoding of public keys against the BIP 324 vectors and
 * against keys made on the spot. The vector tests read CSV files through Rows, turn the hex fields
 * into fixed arrays with Fixed, and are skipped when no rows come back. The other tests need no
 * files: they compare decoded encodings with the x coordinate that XOf derives from the private
 * key, run the key exchange from both ends, and check that out-of-range private keys are refused.
 */
#include "crypto/ellswift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "crypto/scalar.h"
#include "util/hex.h"
#include "vector_file.h"

namespace dvnt::crypto {
namespace {

using dvnt::testing::Hex;
using util::ToHex;

// Converts hex to an array of exactly N bytes. A wrong length is recorded as a test failure but
// does not stop the caller: surplus bytes are dropped and missing ones stay zero, so the copy
// never runs past either buffer.
template <size_t N>
std::array<uint8_t, N> Fixed(std::string_view hex) {
  Bytes b = Hex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(b.size(), N) << hex;
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// The rows of a vector file as maps from column name to field; empty when the file is absent.
std::vector<std::map<std::string, std::string>> Rows(std::string_view name) {
  std::vector<std::map<std::string, std::string>> out;
  auto text = testing::ReadVectorFile(name);
  if (!text) return out;
  auto rows = testing::ParseCsv(*text);
  // Row 0 holds the column names, so a file with only a header also gives an empty result.
  for (size_t i = 1; i < rows.size(); ++i) {
    std::map<std::string, std::string> row;
    // A row shorter than the header just lacks its last columns; a later at() on one of them
    // throws instead of reading an empty field.
    for (size_t c = 0; c < rows[0].size() && c < rows[i].size(); ++c) row[rows[0][c]] = rows[i][c];
    out.push_back(std::move(row));
  }
  return out;
}

// The x coordinate of priv's public key.
FieldBytes XOf(const PrivateKey& priv) {
  auto pub = PubKeyFromPrivKey(priv);
  EXPECT_TRUE(pub.has_value());
  FieldBytes x{};
  // Skips the prefix byte of the 33-byte compressed key, which leaves the 32 bytes of x. If the
  // derivation failed, x stays all zero and the failure is already recorded.
  if (pub) std::copy(pub->begin() + 1, pub->end(), x.begin());
  return x;
}

TEST(EllSwiftTest, PublishedDecodeVectors) {
  auto rows = Rows("bip324-ellswift-decode.csv");
  if (rows.empty()) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("comment"));
    EXPECT_EQ(ToHex(EllSwiftDecode(Fixed<64>(row.at("ellswift")))), row.at("x"));
  }
}

TEST(EllSwiftTest, PublishedInverseVectors) {
  auto rows = Rows("bip324-xswiftec-inv.csv");
  if (rows.empty()) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  for (const auto& row : rows) {
    const FieldBytes u = Fixed<32>(row.at("u"));
    const FieldBytes x = Fixed<32>(row.at("x"));
    // One x can have up to eight t values for the same u, one per case number; an empty column
    // means that this case has no solution.
    for (int c = 0; c < 8; ++c) {
      SCOPED_TRACE(row.at("u") + " case " + std::to_string(c));
      const std::string& want = row.at("case" + std::to_string(c) + "_t");
      auto t = XSwiftECInv(x, u, c);
      if (want.empty()) {
        // The streamed text is evaluated only when the expectation fails, that is when t holds a
        // value, so the dereference is never reached on an empty t.
        EXPECT_FALSE(t.has_value()) << ToHex(*t);
        continue;
      }
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(ToHex(*t), want);
      EXPECT_EQ(XSwiftEC(u, *t), x);  // the forward map takes it back
    }
  }
}

// Only the x-only ECDH columns apply: the rest of the file is BIP 324's own packet layout.
TEST(EllSwiftTest, PublishedSharedSecrets) {
  auto rows = Rows("bip324-packet-encoding.csv");
  if (rows.empty()) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  for (const auto& row : rows) {
    SCOPED_TRACE("in_idx " + row.at("in_idx"));
    const PrivateKey priv = Fixed<32>(row.at("in_priv_ours"));
    const EllSwiftPubKey ours = Fixed<64>(row.at("in_ellswift_ours"));
    const EllSwiftPubKey theirs = Fixed<64>(row.at("in_ellswift_theirs"));
    // The same x is reached in two ways, from our encoding and from our private key, which shows
    // that the row's key and encoding belong together before the secret is compared.
    EXPECT_EQ(ToHex(EllSwiftDecode(ours)), row.at("mid_x_ours"));
    EXPECT_EQ(ToHex(XOf(priv)), row.at("mid_x_ours"));
    EXPECT_EQ(ToHex(EllSwiftDecode(theirs)), row.at("mid_x_theirs"));
    auto secret = EllSwiftXOnlyECDH(priv, ours, theirs, row.at("in_initiating") == "1");
    ASSERT_TRUE(secret.has_value()) << secret.error().message();
    EXPECT_EQ(ToHex(*secret), row.at("mid_shared_secret"));
  }
}

TEST(EllSwiftTest, FreshKeysDecodeToTheirPublicKeyAndAgreeOnTheSecret) {
  auto a = EllSwiftCreate();
  auto b = EllSwiftCreate();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(EllSwiftDecode(a->PubKey), XOf(a->PrivKey));
  EXPECT_EQ(EllSwiftDecode(b->PubKey), XOf(b->PrivKey));

  // Each side passes its own encoding first, so the argument order differs between the two calls.
  // The flag says whose encoding is the initiator's, which lets both sides hash the two in the
  // same order.
  auto initiator = EllSwiftXOnlyECDH(a->PrivKey, a->PubKey, b->PubKey, true);
  auto responder = EllSwiftXOnlyECDH(b->PrivKey, b->PubKey, a->PubKey, false);
  ASSERT_TRUE(initiator.has_value());
  ASSERT_TRUE(responder.has_value());
  EXPECT_EQ(*initiator, *responder);
  // The roles are part of the hash: both sides claiming to initiate disagree.
  auto both_initiate = EllSwiftXOnlyECDH(b->PrivKey, b->PubKey, a->PubKey, true);
  ASSERT_TRUE(both_initiate.has_value());
  EXPECT_NE(*initiator, *both_initiate);
}

TEST(EllSwiftTest, EncodingsOfOneKeyAreFreshEachTime) {
  PrivateKey priv{};
  priv[31] = 7;
  auto first = EllSwiftEncode(priv);
  auto second = EllSwiftEncode(priv);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // An x coordinate has many encodings and the choice is random, so encodings must be compared by
  // what they decode to, not byte by byte.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(EllSwiftDecode(*first), XOf(priv));
  EXPECT_EQ(EllSwiftDecode(*second), XOf(priv));
}

TEST(EllSwiftTest, RefusesInvalidPrivateKeys) {
  const PrivateKey zero{};
  PrivateKey order;
  std::copy(kGroupOrder.begin(), kGroupOrder.end(), order.begin());
  // Valid private keys run from 1 to n - 1, so 0 and the group order n are the nearest values
  // outside on either side.
  for (const PrivateKey& bad : {zero, order}) {
    auto encoded = EllSwiftEncode(bad);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().message(), "ellswift encode: invalid private key");
    auto secret = EllSwiftXOnlyECDH(bad, EllSwiftPubKey{}, EllSwiftPubKey{}, true);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error().message(), "ellswift ecdh: invalid private key");
  }
}

}  // namespace
}  // namespace dvnt::crypto
