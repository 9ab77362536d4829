#include "crypto/keys.h"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdlib>
#include <cstring>

#include "crypto/random.h"
#include "crypto/scalar.h"
#include "crypto/secp256k1_context.h"

namespace dvnt::crypto {
namespace {

// Wipes a copy of secret material when it goes out of scope, on every return path.
class ScalarGuard {
 public:
  explicit ScalarGuard(ScalarBytes& s) : s_(s) {}
  ~ScalarGuard() { OPENSSL_cleanse(s_.data(), s_.size()); }
  ScalarGuard(const ScalarGuard&) = delete;
  ScalarGuard& operator=(const ScalarGuard&) = delete;

 private:
  ScalarBytes& s_;
};

// The library refuses secret keys at or above the group order, so the reduction that gives such
// keys their meaning happens here. Only the zero remainder has no public key.
Status ReduceKey(ByteView priv_key, ScalarBytes& out) {
  ScalarBytes raw;
  ScalarGuard raw_guard(raw);
  std::memcpy(raw.data(), priv_key.data(), raw.size());
  out = ReduceModGroupOrder(raw);
  if (IsZeroScalar(out)) return Failf("private key is zero modulo the curve order");
  return {};
}

PublicKey SerializeCompressed(const secp256k1_pubkey& point) {
  PublicKey out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(Secp256k1Context(), out.data(), &len, &point,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

// Derives the public key of a scalar already known to be valid (non-zero, below the order).
PublicKey PublicKeyOfValidScalar(const ScalarBytes& key) {
  secp256k1_pubkey point;
  // Cannot fail for a valid scalar.
  if (secp256k1_ec_pubkey_create(Secp256k1Context(), &point, key.data()) != 1) std::abort();
  return SerializeCompressed(point);
}

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  KeyPair pair;
  for (;;) {
    if (auto ok = RandomBytes(pair.PrivKey); !ok) {
      OPENSSL_cleanse(pair.PrivKey.data(), pair.PrivKey.size());
      return Fail(Error::Wrap("generate private key", ok.error()));
    }
    // About one draw in 2^128 is zero or above the order; draw again rather than reduce, which
    // would bias the distribution.
    if (secp256k1_ec_seckey_verify(Secp256k1Context(), pair.PrivKey.data()) == 1) break;
  }
  pair.PubKey = PublicKeyOfValidScalar(pair.PrivKey);
  return pair;
}

Result<PublicKey> PubKeyFromPrivKey(ByteView priv_key) {
  if (priv_key.size() != kPrivKeySize) return Failf("private key must be 32 bytes");
  ScalarBytes key;
  ScalarGuard guard(key);
  if (auto ok = ReduceKey(priv_key, key); !ok) return Fail(ok.error());
  return PublicKeyOfValidScalar(key);
}

Result<Bytes> Sign(ByteView priv_key, ByteView hash) {
  if (priv_key.size() != kPrivKeySize) return Failf("private key must be 32 bytes");
  if (hash.size() != 32) return Failf("hash must be 32 bytes");
  ScalarBytes key;
  ScalarGuard guard(key);
  if (auto ok = ReduceKey(priv_key, key); !ok) return Fail(ok.error());

  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_ecdsa_signature sig;
  // The default nonce function is RFC 6979, and the library always emits the lower S.
  if (secp256k1_ecdsa_sign(ctx, &sig, hash.data(), key.data(), nullptr, nullptr) != 1) {
    // Only an invalid key makes signing fail, and the key was checked above.
    std::abort();
  }
  Bytes der(72);
  size_t len = der.size();
  secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &len, &sig);
  der.resize(len);
  return der;
}

bool Verify(ByteView pub_key, ByteView hash, ByteView sig) {
  if (hash.size() != 32 || sig.empty()) return false;
  // SEC 1 forms only: the library's parser would also take the 65-byte "hybrid" form (0x06, 0x07).
  const bool compressed = pub_key.size() == 33 && (pub_key[0] == 0x02 || pub_key[0] == 0x03);
  const bool uncompressed = pub_key.size() == 65 && pub_key[0] == 0x04;
  if (!compressed && !uncompressed) return false;
  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(ctx, &point, pub_key.data(), pub_key.size()) != 1) return false;
  secp256k1_ecdsa_signature parsed;
  if (secp256k1_ecdsa_signature_parse_der(ctx, &parsed, sig.data(), sig.size()) != 1) {
    return false;
  }
  // The library's verifier refuses an upper-half S; ECDSA itself accepts both S and n - S, and so
  // does this check. Normalising first keeps the two answers the same.
  secp256k1_ecdsa_signature normalized;
  secp256k1_ecdsa_signature_normalize(ctx, &normalized, &parsed);
  return secp256k1_ecdsa_verify(ctx, &normalized, hash.data(), &point) == 1;
}

bool SchnorrVerify(ByteView pub_key, ByteView msg, ByteView sig) {
  if (pub_key.size() != kXOnlyPubKeySize || msg.size() != 32 || sig.size() != kSchnorrSigSize) {
    return false;
  }
  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_xonly_pubkey key;
  if (secp256k1_xonly_pubkey_parse(ctx, &key, pub_key.data()) != 1) return false;
  return secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &key) == 1;
}

Result<SchnorrSignature> SchnorrSign(ByteView priv_key, ByteView msg, ByteView aux_rand) {
  if (priv_key.size() != kPrivKeySize) return Failf("private key must be 32 bytes");
  if (msg.size() != 32) return Failf("message must be 32 bytes");
  if (!aux_rand.empty() && aux_rand.size() != 32) return Failf("aux_rand must be 32 bytes");
  ScalarBytes key;
  ScalarGuard guard(key);
  if (auto ok = ReduceKey(priv_key, key); !ok) return Fail(ok.error());

  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_keypair pair;
  // Cannot fail for a valid scalar.
  if (secp256k1_keypair_create(ctx, &pair, key.data()) != 1) std::abort();
  SchnorrSignature sig;
  const int ok = secp256k1_schnorrsig_sign32(ctx, sig.data(), msg.data(), &pair,
                                             aux_rand.empty() ? nullptr : aux_rand.data());
  OPENSSL_cleanse(&pair, sizeof pair);
  if (ok != 1) std::abort();  // only an invalid key pair fails, and this one is valid
  return sig;
}

}  // namespace dvnt::crypto
