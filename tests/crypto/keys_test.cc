/*
 * Checks public key derivation, ECDSA signing and verification, and BIP 340 Schnorr signatures,
 * using published answers, freshly generated keys and deliberately damaged input. Signing
 * functions report bad arguments as errors with a fixed message and order, while the verifiers
 * answer plain false for a wrong signature and for malformed input alike. Private keys at or above
 * the group order n are reduced modulo n, and only a remainder of zero is refused. FlipS and
 * IsLowS use libsecp256k1 directly to build and recognize the high-S twin of a signature.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <set>
#include <string>
#include <utility>

#include "common/test_util.h"
#include "crypto/hash.h"
#include "crypto/scalar.h"
#include "crypto/secp256k1_context.h"
#include "util/hex.h"
#include "vector_file.h"

namespace dvnt::crypto {
namespace {

using dvnt::testing::Hex;

using util::FromHex;
using util::ToHex;

// Keys are big-endian, so setting the last byte gives the small scalar itself: KeyOf(7) is the
// number 7.
PrivateKey KeyOf(uint8_t last) {
  PrivateKey key{};
  key[31] = last;
  return key;
}

// The value of a result that must succeed; a failure is reported and gives T{}.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // The fallback lets the caller run on after a failure, since a function that returns a value
  // cannot use the ASSERT macros.
  return r.has_value() ? *std::move(r) : T{};
}

const Hash kSatoshiHash = SHA256(AsBytes("Satoshi Nakamoto"));

// The same signature with S replaced by n - S, re-encoded as DER.
Bytes FlipS(ByteView der) {
  // Parsing, serializing and negating need no signing tables, so the library's static context is
  // enough.
  const secp256k1_context* ctx = secp256k1_context_static;
  secp256k1_ecdsa_signature sig;
  EXPECT_EQ(secp256k1_ecdsa_signature_parse_der(ctx, &sig, der.data(), der.size()), 1);
  uint8_t compact[64];
  secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
  // The compact form is R then S, 32 bytes each. S is a scalar modulo n just like a private key,
  // so the key negation call turns it into n - S in place.
  EXPECT_EQ(secp256k1_ec_seckey_negate(ctx, compact + 32), 1);
  EXPECT_EQ(secp256k1_ecdsa_signature_parse_compact(ctx, &sig, compact), 1);
  // 72 bytes is the longest DER signature: a 2-byte header plus two integers of 2 + 33 bytes each.
  // The serializer sets len to the size it used, and the buffer is then cut to it.
  Bytes out(72);
  size_t len = out.size();
  secp256k1_ecdsa_signature_serialize_der(ctx, out.data(), &len, &sig);
  out.resize(len);
  return out;
}

bool IsLowS(ByteView der) {
  secp256k1_ecdsa_signature sig, normalized;
  if (secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(), der.size()) !=
      1) {
    return false;
  }
  // Normalizing returns 1 when it had to change S and 0 when S was already low; the normalized
  // copy itself is not needed. Text that does not parse counts as not low.
  return secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &normalized, &sig) == 0;
}

TEST(KeysTest, PubKeyFromPrivKeyOfKeyOneIsTheGenerator) {
  auto pub = PubKeyFromPrivKey(KeyOf(1));
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  // The leading 02 says that y is even; the rest is the generator's x coordinate.
  EXPECT_EQ(ToHex(*pub), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

TEST(KeysTest, PubKeyFromPrivKeyReducesModuloTheGroupOrder) {
  ScalarBytes n_plus_one = kGroupOrder;
  n_plus_one[31] += 1;  // ...4141 + 1, no carry
  EXPECT_EQ(Must(PubKeyFromPrivKey(n_plus_one)), Must(PubKeyFromPrivKey(KeyOf(1))));

  ScalarBytes all_ones;
  all_ones.fill(0xFF);
  // This is 2^256 - 1 - n. As n is above 2^255, subtracting it once is enough to reduce any
  // 32-byte value.
  auto reduced = FromHex("000000000000000000000000000000014551231950b75fc4402da1732fc9bebe");
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(Must(PubKeyFromPrivKey(all_ones)), Must(PubKeyFromPrivKey(*reduced)));

  // n itself reduces to zero, which has no public key.
  auto zero = PubKeyFromPrivKey(kGroupOrder);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "private key is zero modulo the curve order");
  EXPECT_FALSE(PubKeyFromPrivKey(KeyOf(0)).has_value());
}

TEST(KeysTest, LengthErrorsAndTheirOrder) {
  const Bytes key31(31, 1), key33(33, 1), hash31(31, 0);
  const PrivateKey key = KeyOf(1);
  EXPECT_EQ(PubKeyFromPrivKey(key31).error().message(), "private key must be 32 bytes");
  EXPECT_EQ(PubKeyFromPrivKey(key33).error().message(), "private key must be 32 bytes");
  // The key length is looked at before the hash length.
  EXPECT_EQ(Sign(key31, hash31).error().message(), "private key must be 32 bytes");
  EXPECT_EQ(Sign(key31, kSatoshiHash).error().message(), "private key must be 32 bytes");
  EXPECT_EQ(Sign(key, hash31).error().message(), "hash must be 32 bytes");
  EXPECT_EQ(Sign(key, Bytes(33, 0)).error().message(), "hash must be 32 bytes");
  // With both lengths right, the value of the key is what fails: n is 0 modulo n.
  EXPECT_EQ(Sign(kGroupOrder, kSatoshiHash).error().message(),
            "private key is zero modulo the curve order");
}

// RFC 6979 with SHA-256 over secp256k1: the published answers for the message "Satoshi Nakamoto".
TEST(KeysTest, SignIsDeterministicRfc6979WithLowS) {
  // The two keys are the ends of the valid range, 1 and n - 1. In both answers R has its top bit
  // set, so DER puts a zero byte before it (length 0x21) and the signature is 71 bytes long.
  struct Case {
    std::string key, der;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "3045022100934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d80220"
       "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
       "3045022100fd567d121db66e382991534ada77a6bd3106f0a1098c231e47993447cd6af2d002206b"
       "39cd0eb1bc8603e159ef5c20a5c8ad685a45b06ce9bebed3f153d10d93bed5"},
  };
  for (const auto& c : cases) {
    auto sig = Sign(Hex(c.key), kSatoshiHash);
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    // Exact bytes can be compared because the nonce is derived from the key and the hash, not
    // drawn at random.
    EXPECT_EQ(ToHex(*sig), c.der) << c.key;
    EXPECT_TRUE(IsLowS(*sig));
  }
  // A key at or above the order signs as its remainder.
  ScalarBytes n_plus_one = kGroupOrder;
  n_plus_one[31] += 1;
  EXPECT_EQ(Must(Sign(n_plus_one, kSatoshiHash)), Must(Sign(KeyOf(1), kSatoshiHash)));
}

TEST(KeysTest, GeneratedKeysSignAndVerify) {
  std::set<PrivateKey> seen;
  for (int i = 0; i < 8; ++i) {
    auto pair = GenerateKeyPair();
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    // insert reports false in second when the key is already in the set.
    EXPECT_TRUE(seen.insert(pair->PrivKey).second) << "the random source repeated a key";
    EXPECT_EQ(PubKeyFromPrivKey(pair->PrivKey), pair->PubKey);
    EXPECT_TRUE(pair->PubKey[0] == 0x02 || pair->PubKey[0] == 0x03);

    // Hashing the key's own public key gives each round a different message without a second
    // random source.
    const Hash hash = SHA256(pair->PubKey);
    auto sig = Sign(pair->PrivKey, hash);
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    EXPECT_TRUE(IsLowS(*sig));
    EXPECT_TRUE(Verify(pair->PubKey, hash, *sig));
  }
}

// Holds one known good signature for the verification tests. SetUp proves that the untouched
// inputs verify, so a false result in a test comes from the one thing that test changed; if that
// proof fails, the test body does not run.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = Must(PubKeyFromPrivKey(KeyOf(7)));
    sig_ = Must(Sign(KeyOf(7), kSatoshiHash));
    ASSERT_TRUE(Verify(pub_, kSatoshiHash, sig_));
  }
  // Compressed key of the scalar 7, 33 bytes.
  PublicKey pub_;
  // DER signature of kSatoshiHash under that key, with low S as Sign gives it.
  Bytes sig_;
};

TEST_F(VerifyTest, HighSIsAccepted) {
  Bytes high = FlipS(sig_);
  // These two checks guard the test itself: without them a FlipS that changed nothing would let
  // the low-S signature pass as proof. The library's own ECDSA verification accepts only low S.
  ASSERT_NE(high, sig_);
  ASSERT_FALSE(IsLowS(high));
  EXPECT_TRUE(Verify(pub_, kSatoshiHash, high));
}

TEST_F(VerifyTest, WrongHashKeyOrSignatureIsFalse) {
  Hash tampered = kSatoshiHash;
  tampered[0] ^= 0x01;
  EXPECT_FALSE(Verify(pub_, tampered, sig_));
  EXPECT_FALSE(Verify(Must(PubKeyFromPrivKey(KeyOf(8))), kSatoshiHash, sig_));
  Bytes bad_r = sig_;
  // Byte 10 lies inside R, whose value begins after the two 2-byte headers, so the DER structure
  // stays intact and the signature fails on its mathematics, not in parsing.
  bad_r[10] ^= 0x01;
  EXPECT_FALSE(Verify(pub_, kSatoshiHash, bad_r));
}

TEST_F(VerifyTest, MalformedInputsAreFalse) {
  Bytes trailing = sig_;
  trailing.push_back(0x01);  // a hash-type byte left on: not DER
  Bytes bad_length = sig_;
  // The outer length now claims one byte more than the signature has.
  bad_length[1] += 1;
  Bytes compact(sig_.end() - 64, sig_.end());  // 64 raw bytes are not DER
  EXPECT_FALSE(Verify(pub_, kSatoshiHash, trailing));
  EXPECT_FALSE(Verify(pub_, kSatoshiHash, bad_length));
  EXPECT_FALSE(Verify(pub_, kSatoshiHash, compact));
  EXPECT_FALSE(Verify(pub_, kSatoshiHash, Bytes{}));

  // pub_ has a fixed size, so a Bytes copy is taken to edit; 0x05 is not a prefix of any SEC 1 key
  // form.
  Bytes bad_prefix(pub_.begin(), pub_.end());
  bad_prefix[0] = 0x05;
  EXPECT_FALSE(Verify(bad_prefix, kSatoshiHash, sig_));
  EXPECT_FALSE(Verify(ByteView(pub_).first(32), kSatoshiHash, sig_));
  EXPECT_FALSE(Verify(Bytes{}, kSatoshiHash, sig_));
  EXPECT_FALSE(Verify(pub_, ByteView(kSatoshiHash).first(31), sig_));
}

// The uncompressed SEC 1 form verifies; the same point in the 65-byte "hybrid" form (0x06 or 0x07,
// which the library's parser would take) does not.
TEST_F(VerifyTest, UncompressedKeysVerifyHybridKeysDoNot) {
  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_pubkey point;
  ASSERT_EQ(secp256k1_ec_pubkey_parse(ctx, &point, pub_.data(), pub_.size()), 1);
  Bytes uncompressed(65);
  // Holds the buffer size going in and the written size coming out; the uncompressed form takes
  // all 65 bytes.
  size_t len = uncompressed.size();
  secp256k1_ec_pubkey_serialize(ctx, uncompressed.data(), &len, &point, SECP256K1_EC_UNCOMPRESSED);
  ASSERT_EQ(uncompressed[0], 0x04);
  EXPECT_TRUE(Verify(uncompressed, kSatoshiHash, sig_));

  // The last byte of the uncompressed key is the low byte of y, so its lowest bit tells whether y
  // is odd.
  const uint8_t parity = uncompressed[64] & 1;
  // The first prefix agrees with y's parity and the second contradicts it. For an odd y these are
  // 0x07 and 0x06, for an even one 0x06 and 0x07.
  for (uint8_t prefix : {uint8_t(0x06 | parity), uint8_t(0x06 | (parity ^ 1))}) {
    Bytes hybrid = uncompressed;
    hybrid[0] = prefix;
    EXPECT_FALSE(Verify(hybrid, kSatoshiHash, sig_)) << int(prefix);
  }
}

// Every row of the BIP 340 verification vectors. The rows with messages that are not 32 bytes
// long are true under BIP 340 but false here: this verifier takes 32-byte messages only.
TEST(SchnorrVerifyTest, PublishedVectors) {
  auto text = testing::ReadVectorFile("bip340-schnorr-verify.csv");
  if (!text) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  auto rows = testing::ParseCsv(*text);
  ASSERT_GT(rows.size(), 1u);
  // Columns are read by position below, so a changed layout must stop the test here.
  ASSERT_EQ(rows[0][2], "public key");
  int checked = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_GE(row.size(), 7u) << "row " << i;
    const Bytes key = Hex(row[2]), msg = Hex(row[4]), sig = Hex(row[5]);
    const bool expected = row[6] == "TRUE" && msg.size() == 32;
    EXPECT_EQ(SchnorrVerify(key, msg, sig), expected) << "index " << row[0];
    ++checked;
  }
  // The fixed count catches a shortened file or a parser that loses rows, which the loop alone
  // would pass over.
  EXPECT_EQ(checked, 19);
}

TEST(SchnorrVerifyTest, WrongLengthsAreFalse) {
  // Index 1 of the published vectors.
  const Bytes key = Hex("DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659");
  const Bytes msg = Hex("243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89");
  const Bytes sig =
      Hex("6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE3341"
          "8906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A");
  // Shows that the full inputs verify, so each false below is due to the changed length.
  ASSERT_TRUE(SchnorrVerify(key, msg, sig));

  Bytes sig65 = sig;
  sig65.push_back(0x00);  // a sighash byte the callers strip
  EXPECT_FALSE(SchnorrVerify(key, msg, sig65));
  EXPECT_FALSE(SchnorrVerify(key, msg, ByteView(sig).first(63)));
  // A compressed key with its 0x02 prefix names the same point, but only the bare 32-byte x is
  // taken.
  Bytes key33 = {0x02};
  Append(key33, key);
  EXPECT_FALSE(SchnorrVerify(key33, msg, sig));
  EXPECT_FALSE(SchnorrVerify(ByteView(key).first(31), msg, sig));
  EXPECT_FALSE(SchnorrVerify(key, ByteView(msg).first(31), sig));
  EXPECT_FALSE(SchnorrVerify(Bytes{}, Bytes{}, Bytes{}));
}

// The rows of the BIP 340 vectors that carry a secret key: signing with their aux_rand gives their
// signature byte for byte, and the public key column is the x-only key of the secret.
TEST(SchnorrSignTest, PublishedVectors) {
  auto text = testing::ReadVectorFile("bip340-schnorr-verify.csv");
  if (!text) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  auto rows = testing::ParseCsv(*text);
  ASSERT_GT(rows.size(), 1u);
  ASSERT_EQ(rows[0][1], "secret key");
  ASSERT_EQ(rows[0][3], "aux_rand");
  // Records that at least one row was signed; otherwise a file whose rows are all skipped would
  // pass without testing anything.
  bool any = false;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const Bytes msg = Hex(row[4]);
    // Rows without a secret key serve verification only, and signing takes 32-byte messages only.
    if (row[1].empty() || msg.size() != 32) continue;
    SCOPED_TRACE("index " + row[0]);
    any = true;
    auto sig = SchnorrSign(Hex(row[1]), msg, Hex(row[3]));
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    EXPECT_EQ(Bytes(sig->begin(), sig->end()), Hex(row[5]));
    auto pub = PubKeyFromPrivKey(Hex(row[1]));
    ASSERT_TRUE(pub.has_value());
    // Dropping the prefix byte leaves x, which is the same for a secret and its negation, so the
    // parity of y does not matter here.
    EXPECT_EQ(Bytes(pub->begin() + 1, pub->end()), Hex(row[2]));
  }
  EXPECT_TRUE(any);
}

TEST(SchnorrSignTest, ArgumentErrorsInOrder) {
  const Bytes key(32, 0x01), msg(32, 0x02);
  // Each case repairs one more argument than the last, which fixes the order of the checks: key
  // length, message length, aux_rand length. The zero-key cases leave aux_rand empty, which is
  // allowed, so only the value of the key can fail.
  struct Case {
    Bytes key, msg, aux;
    std::string want;
  } cases[] = {
      {Bytes(31, 1), Bytes(31, 2), Bytes(31, 3), "private key must be 32 bytes"},
      {key, Bytes(33, 2), Bytes(31, 3), "message must be 32 bytes"},
      {key, msg, Bytes(31, 3), "aux_rand must be 32 bytes"},
      {Bytes(32, 0), msg, {}, "private key is zero modulo the curve order"},
      {Bytes(kGroupOrder.begin(), kGroupOrder.end()),
       msg,
       {},
       "private key is zero modulo the curve order"},
  };
  for (const auto& c : cases) {
    auto got = SchnorrSign(c.key, c.msg, c.aux);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Empty aux_rand is the all-zero one.
  EXPECT_EQ(SchnorrSign(key, msg).value(), SchnorrSign(key, msg, Bytes(32, 0)).value());
}

}  // namespace
}  // namespace dvnt::crypto
