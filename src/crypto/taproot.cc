#include "crypto/taproot.h"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/scalar.h"
#include "crypto/secp256k1_context.h"
#include "util/compact_size.h"

namespace dvnt::crypto {

Hash TapLeafHash(uint8_t leaf_version, ByteView script) {
  Bytes msg;
  msg.reserve(1 + util::CompactSizeLen(script.size()) + script.size());
  msg.push_back(leaf_version);
  util::AppendCompactSize(msg, script.size());
  Append(msg, script);
  return TaggedHash("TapLeaf", msg);
}

Hash TapBranchHash(const Hash& a, const Hash& b) {
  const bool swap = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
  const Hash& lo = swap ? b : a;
  const Hash& hi = swap ? a : b;
  Bytes msg;
  msg.reserve(64);
  Append(msg, lo);
  Append(msg, hi);
  return TaggedHash("TapBranch", msg);
}

Status CheckTapTweak(const Hash& t) {
  if (!IsBelowGroupOrder(t)) {
    return Failf("taptweak: hash ≥ curve order (retry with different merkle root)");
  }
  if (IsZeroScalar(t)) return Failf("taptweak: hash is zero");
  return {};
}

Result<TweakedPubKey> TapTweakPubKey(ByteView internal_key, std::optional<ByteView> merkle_root) {
  if (internal_key.size() != 32) return Failf("TapTweakPubKey: internalKey must be 32 bytes");
  if (merkle_root && merkle_root->size() != 32) {
    return Failf("TapTweakPubKey: merkleRoot must be 32 bytes, got {}", merkle_root->size());
  }

  const secp256k1_context* ctx = Secp256k1Context();
  // Parsing an x-only key is BIP 340's lift_x: it fails for X at or above the field size and
  // for X with no curve point.
  secp256k1_xonly_pubkey internal;
  if (secp256k1_xonly_pubkey_parse(ctx, &internal, internal_key.data()) != 1) {
    return Fail(Error::Wrap("TapTweakPubKey: lift_x failed",
                            Error("no curve point has this x coordinate")));
  }

  Bytes msg(internal_key.begin(), internal_key.end());
  if (merkle_root) Append(msg, *merkle_root);
  const Hash t = TaggedHash("TapTweak", msg);
  if (auto ok = CheckTapTweak(t); !ok) return Fail(ok.error());

  // With t valid, the sum fails only when t*G = -P, which no one can arrange without knowing P's
  // discrete logarithm; it still must not yield a key.
  secp256k1_pubkey q;
  if (secp256k1_xonly_pubkey_tweak_add(ctx, &q, &internal, t.data()) != 1) {
    return Failf("taptweak: tweaked key is the point at infinity");
  }
  secp256k1_xonly_pubkey q_xonly;
  TweakedPubKey out;
  if (secp256k1_xonly_pubkey_from_pubkey(ctx, &q_xonly, &out.Parity, &q) != 1 ||
      secp256k1_xonly_pubkey_serialize(ctx, out.OutputKey.data(), &q_xonly) != 1) {
    return Failf("taptweak: tweaked key is the point at infinity");  // documented never to happen
  }
  return out;
}

Result<std::array<uint8_t, 32>> TapTweakPrivKey(ByteView internal_priv,
                                                std::optional<ByteView> merkle_root) {
  if (internal_priv.size() != 32) return Failf("private key must be 32 bytes");
  if (merkle_root && merkle_root->size() != 32) {
    return Failf("TapTweakPubKey: merkleRoot must be 32 bytes, got {}", merkle_root->size());
  }
  ScalarBytes raw;
  std::memcpy(raw.data(), internal_priv.data(), raw.size());
  ScalarBytes key = ReduceModGroupOrder(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  if (IsZeroScalar(key)) return Failf("private key is zero modulo the curve order");

  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_keypair pair;
  const bool created = secp256k1_keypair_create(ctx, &pair, key.data()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!created) std::abort();  // a non-zero scalar below the order is always a valid key
  secp256k1_xonly_pubkey internal;
  std::array<uint8_t, 32> internal_x;
  if (secp256k1_keypair_xonly_pub(ctx, &internal, nullptr, &pair) != 1 ||
      secp256k1_xonly_pubkey_serialize(ctx, internal_x.data(), &internal) != 1) {
    std::abort();  // documented to succeed for a valid key pair
  }

  Bytes msg(internal_x.begin(), internal_x.end());
  if (merkle_root) Append(msg, *merkle_root);
  const Hash t = TaggedHash("TapTweak", msg);
  if (auto ok = CheckTapTweak(t); !ok) {
    OPENSSL_cleanse(&pair, sizeof pair);
    return Fail(ok.error());
  }
  // The library negates the secret first when the internal point has an odd Y, as BIP 341 asks.
  std::array<uint8_t, 32> out;
  const bool tweaked = secp256k1_keypair_xonly_tweak_add(ctx, &pair, t.data()) == 1 &&
                       secp256k1_keypair_sec(ctx, out.data(), &pair) == 1;
  OPENSSL_cleanse(&pair, sizeof pair);
  if (!tweaked) return Failf("taptweak: tweaked key is zero");
  return out;
}

}  // namespace dvnt::crypto
