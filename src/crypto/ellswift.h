// ElligatorSwift (BIP 324): 64-byte encodings of secp256k1 public keys that look like uniform
// random bytes, and the x-only ECDH that the encrypted peer transport runs over them.
//
// The field maps (XSwiftEC and its inverse) follow BIP 324's published algorithm over GMP
// arithmetic modulo p. They see only public values (encodings, x coordinates, random u), so they
// need not run in constant time; the one secret operation, the multiplication by a private key, is
// libsecp256k1's constant-time ECDH. Every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/keys.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::crypto {

inline constexpr size_t kEllSwiftSize = 64;

// A field element or x coordinate: 32 bytes, big-endian.
using FieldBytes = std::array<uint8_t, 32>;
// An encoding u || t, each 32 bytes big-endian.
using EllSwiftPubKey = std::array<uint8_t, kEllSwiftSize>;

struct EllSwiftKey {
  PrivateKey PrivKey;     // a valid scalar: non-zero and below the group order
  EllSwiftPubKey PubKey;  // an encoding of the x coordinate of PrivKey * G
};

// BIP 324's XSwiftEC(u, t): the x coordinate of a curve point for any pair of field elements.
// u and t are read big-endian and reduced modulo p; u = 0 and t = 0 stand for 1, and a t with
// u^3 + t^2 + 7 = 0 is doubled, so every input has an answer.
FieldBytes XSwiftEC(const FieldBytes& u, const FieldBytes& t);

// BIP 324's XSwiftECInv(x, u, c): a t with XSwiftEC(u, t) = x, or nullopt when case c (0 to 7,
// only its low three bits are used) has no solution for this x and u. x must be the x
// coordinate of a curve point (the result is meaningless otherwise); u is reduced modulo p.
std::optional<FieldBytes> XSwiftECInv(const FieldBytes& x, const FieldBytes& u, int c);

// The x coordinate that a 64-byte encoding stands for: XSwiftEC of its two halves. Every 64-byte
// input decodes; halves at or above p are reduced.
FieldBytes EllSwiftDecode(const EllSwiftPubKey& encoding);

// A fresh encoding of the public key of priv: random u (1 to p-1) and a random case are drawn
// from the system's random source until the inverse map succeeds, as BIP 324 describes. Errors:
// "ellswift encode: invalid private key" when priv is zero or not below the group order;
// "ellswift encode: <random source error>".
Result<EllSwiftPubKey> EllSwiftEncode(const PrivateKey& priv);

// A new random private key with a fresh encoding of its public key. A failing random source gives
// "ellswift create: <reason>".
Result<EllSwiftKey> EllSwiftCreate();

// BIP 324's x-only ECDH: x = the x coordinate of priv times the point that theirs decodes to, and
// the secret TaggedHash("bip324_ellswift_xonly_ecdh", initiator's encoding || responder's encoding
// || x). initiating says whether ours (the encoding of priv's public key) is the initiator's.
// Fails with "ellswift ecdh: invalid private key" when priv is zero or not below the group order.
Result<Hash> EllSwiftXOnlyECDH(const PrivateKey& priv, const EllSwiftPubKey& ours,
                               const EllSwiftPubKey& theirs, bool initiating);

}  // namespace dvnt::crypto
