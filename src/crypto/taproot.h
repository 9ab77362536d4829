// Taproot commitments (BIP 341): the leaf and branch hashes of a script tree and the tweak that
// commits an internal x-only key to the tree's merkle root. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::crypto {

// TaggedHash("TapLeaf", leaf_version || CompactSize(script length) || script).
Hash TapLeafHash(uint8_t leaf_version, ByteView script);

// TaggedHash("TapBranch", smaller || larger), the two ordered as unsigned bytes from the first, so
// that TapBranchHash(a, b) == TapBranchHash(b, a). Equal inputs hash as a || a.
Hash TapBranchHash(const Hash& a, const Hash& b);

struct TweakedPubKey {
  std::array<uint8_t, 32> OutputKey;  // X coordinate of Q, big-endian
  int Parity = 0;                     // 1 when the Y coordinate of Q is odd
};

// Q = P + t*G, where P is the even-Y point with X coordinate internal_key and
// t = TaggedHash("TapTweak", internal_key || merkle_root). An absent merkle_root (std::nullopt)
// is the key-path-only tweak and adds nothing to the hash; a present one must be 32 bytes, so an
// empty view is an error rather than "absent". Errors, in the order checked:
//   "TapTweakPubKey: internalKey must be 32 bytes";
//   "TapTweakPubKey: merkleRoot must be 32 bytes, got <length>";
//   "TapTweakPubKey: lift_x failed: <reason>" when no curve point has that X coordinate;
//   "taptweak: hash ≥ curve order (retry with different merkle root)";
//   "taptweak: hash is zero";
//   "taptweak: tweaked key is the point at infinity".
Result<TweakedPubKey> TapTweakPubKey(ByteView internal_key, std::optional<ByteView> merkle_root);

// The secret key of TapTweakPubKey's output key Q, for signing a key-path spend: with d the
// internal secret key (reduced modulo the group order), d is replaced by n - d when d*G has an odd
// Y, and the result is d + t modulo n, with t = TaggedHash("TapTweak", x(d*G) || merkle_root) as in
// TapTweakPubKey. Errors, in the order checked: "private key must be 32 bytes";
// "TapTweakPubKey: merkleRoot must be 32 bytes, got <length>"; "private key is zero modulo the
// curve order"; the two range errors of CheckTapTweak; "taptweak: tweaked key is zero".
Result<std::array<uint8_t, 32>> TapTweakPrivKey(ByteView internal_priv,
                                                std::optional<ByteView> merkle_root);

// The range check of a tweak hash t read as a big-endian scalar: at or above the group order
// fails with "taptweak: hash ≥ curve order (retry with different merkle root)", zero with
// "taptweak: hash is zero".
Status CheckTapTweak(const Hash& t);

}  // namespace dvnt::crypto
