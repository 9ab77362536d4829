// Building and signing P2TR spends in tests: x-only keys, output scripts, leaf commitments with
// their control blocks, and Schnorr signatures over the taproot signature hashes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "chain/taproot_sighash.h"
#include "chain/tapscript.h"
#include "crypto/keys.h"
#include "crypto/taproot.h"
#include "primitives/transaction.h"
#include "util/bytes.h"

namespace dvnt::testing {

// A secret key and its x-only public key.
struct XOnlyKey {
  crypto::PrivateKey priv{};
  Hash pub{};
};

inline XOnlyKey MakeXOnlyKey(uint8_t seed) {
  XOnlyKey k;
  k.priv.fill(seed);
  auto pub = crypto::PubKeyFromPrivKey(k.priv);
  EXPECT_TRUE(pub.has_value());
  if (pub) std::copy(pub->begin() + 1, pub->end(), k.pub.begin());
  return k;
}

// OP_1 followed by a push of the 32-byte output key.
inline Bytes P2TRScript(const Hash& outputKey) {
  Bytes s = {0x51, 0x20};
  Append(s, outputKey);
  return s;
}

// The shortest push of data (OP_PUSHDATA1/2/4 as the length needs).
inline Bytes PushData(ByteView data) {
  Bytes out;
  const size_t n = data.size();
  if (n <= 0x4B) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFF) {
    out = {0x4C, static_cast<uint8_t>(n)};
  } else if (n <= 0xFFFF) {
    out = {0x4D, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  } else {
    out = {0x4E, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  }
  Append(out, data);
  return out;
}

// Concatenates byte strings.
inline Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) Append(out, p);
  return out;
}

// A leaf committed to by an output key: the leaf sits at the bottom of path (leaf side first).
struct LeafCommitment {
  Hash outputKey{};
  Bytes controlBlock;  // (0xC0 | parity) ‖ internal key ‖ path
  Hash merkleRoot{};
};

inline LeafCommitment CommitLeaf(const Hash& internalKey, ByteView leafScript,
                                 const std::vector<Hash>& path = {}) {
  LeafCommitment c;
  Hash k = crypto::TapLeafHash(chain::kTapLeafVersion, leafScript);
  for (const Hash& p : path) k = crypto::TapBranchHash(k, p);
  c.merkleRoot = k;
  auto q = crypto::TapTweakPubKey(internalKey, ByteView(k));
  EXPECT_TRUE(q.has_value()) << q.error().message();
  if (!q) return c;
  c.outputKey = q->OutputKey;
  c.controlBlock.push_back(static_cast<uint8_t>(chain::kTapLeafVersion | q->Parity));
  Append(c.controlBlock, internalKey);
  for (const Hash& p : path) Append(c.controlBlock, p);
  return c;
}

// A BIP 340 signature of hash, followed by hashType when one is given (the 65-byte form).
inline Bytes SchnorrSig(ByteView priv, const Hash& hash, std::optional<uint8_t> hashType = {}) {
  auto sig = crypto::SchnorrSign(priv, hash);
  EXPECT_TRUE(sig.has_value()) << sig.error().message();
  Bytes out = sig ? Bytes(sig->begin(), sig->end()) : Bytes(64, 0);
  if (hashType) out.push_back(*hashType);
  return out;
}

// The key-path signature of input inputIndex by the output key of internalPriv and merkleRoot.
inline Bytes SignKeyPath(const primitives::Transaction& tx, size_t inputIndex,
                         std::span<const ByteView> spentScripts,
                         std::span<const int64_t> spentValues, ByteView internalPriv,
                         std::optional<Hash> merkleRoot, uint32_t net,
                         std::optional<uint8_t> hashType = {}) {
  auto tweaked = merkleRoot ? crypto::TapTweakPrivKey(internalPriv, ByteView(*merkleRoot))
                            : crypto::TapTweakPrivKey(internalPriv, std::nullopt);
  EXPECT_TRUE(tweaked.has_value());
  auto hash = chain::CalcTaprootKeySpendSigHash(tx, inputIndex, spentScripts, spentValues,
                                                hashType.value_or(chain::kSigHashDefault), net);
  EXPECT_TRUE(hash.has_value()) << hash.error().message();
  if (!tweaked || !hash) return {};
  return SchnorrSig(*tweaked, *hash, hashType);
}

// A script-path signature of input inputIndex for the leaf script by priv.
inline Bytes SignScriptPath(const primitives::Transaction& tx, size_t inputIndex,
                            std::span<const ByteView> spentScripts,
                            std::span<const int64_t> spentValues, ByteView leafScript,
                            ByteView priv, uint32_t net, std::optional<uint8_t> hashType = {}) {
  auto hash = chain::CalcTapScriptSigHash(
      tx, inputIndex, spentScripts, spentValues, hashType.value_or(chain::kSigHashDefault),
      crypto::TapLeafHash(chain::kTapLeafVersion, leafScript), net);
  EXPECT_TRUE(hash.has_value()) << hash.error().message();
  if (!hash) return {};
  return SchnorrSig(priv, *hash, hashType);
}

}  // namespace dvnt::testing
