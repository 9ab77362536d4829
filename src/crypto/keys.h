// secp256k1 keys and signatures as byte strings: key generation and derivation, ECDSA signing and
// verification, and BIP 340 Schnorr signing and verification. Curve points and scalars never cross
// this interface. Every function is stateless and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::crypto {

inline constexpr size_t kPrivKeySize = 32;
inline constexpr size_t kPubKeySize = 33;  // SEC 1 compressed: 0x02/0x03, then X
inline constexpr size_t kXOnlyPubKeySize = 32;
inline constexpr size_t kSchnorrSigSize = 64;

using PrivateKey = std::array<uint8_t, kPrivKeySize>;  // big-endian scalar
using PublicKey = std::array<uint8_t, kPubKeySize>;
using SchnorrSignature = std::array<uint8_t, kSchnorrSigSize>;

struct KeyPair {
  PrivateKey PrivKey;
  PublicKey PubKey;
};

// A uniformly random private key (a valid non-zero scalar) from the system's cryptographic random
// source, with its compressed public key. A failing random source gives
// "generate private key: <reason>".
Result<KeyPair> GenerateKeyPair();

// The compressed public key of priv_key. The 32 bytes are read as a big-endian integer reduced
// modulo the group order, so a key at or above the order stands for its remainder. Errors:
// "private key must be 32 bytes"; "private key is zero modulo the curve order".
Result<PublicKey> PubKeyFromPrivKey(ByteView priv_key);

// Deterministic ECDSA (RFC 6979) over hash, which is the 32-byte digest itself and is not hashed
// again. The result is DER with S in the lower half of the group order and no hash-type byte.
// The key is reduced modulo the group order as in PubKeyFromPrivKey. Errors, checked in this
// order: "private key must be 32 bytes"; "hash must be 32 bytes"; "private key is zero modulo the
// curve order".
Result<Bytes> Sign(ByteView priv_key, ByteView hash);

// True when sig is a strict-DER ECDSA signature of the 32-byte hash by pub_key (SEC 1, compressed
// or uncompressed). A signature with S in the upper half is accepted, as plain ECDSA accepts it;
// low-S is a rule of the signer. Every parse failure or wrong length is false.
bool Verify(ByteView pub_key, ByteView hash, ByteView sig);

// BIP 340 signing of the 32-byte msg with priv_key, for the key's x-only public key (bytes 1 to 32
// of PubKeyFromPrivKey; the signer negates the key itself when its Y is odd). aux_rand is BIP 340's
// auxiliary randomness: 32 bytes, or empty for all zeros. The key is reduced modulo the group order
// as in PubKeyFromPrivKey. Errors, checked in this order: "private key must be 32 bytes"; "message
// must be 32 bytes"; "aux_rand must be 32 bytes"; "private key is zero modulo the curve order".
// The node itself never signs with Schnorr; wallets, tests and benchmarks that build taproot spends
// do.
Result<SchnorrSignature> SchnorrSign(ByteView priv_key, ByteView msg, ByteView aux_rand = {});

// BIP 340 verification of a 64-byte signature over a 32-byte message with a 32-byte x-only key.
// Any other length, or a key or signature that does not parse, is false.
bool SchnorrVerify(ByteView pub_key, ByteView msg, ByteView sig);

}  // namespace dvnt::crypto
