#include "chain/sign.h"

#include <algorithm>

#include "chain/script.h"
#include "chain/sighash.h"
#include "crypto/hash.h"
#include "primitives/script.h"

namespace dvnt::chain {

Bytes P2WPKHScript(const Hash20& hash) {
  // Sized once: growing a two-byte vector by the hash made GCC 12 see a copy out of bounds.
  Bytes script;
  script.reserve(2 + hash.size());
  script.insert(script.end(), {0x00, 0x14});
  Append(script, hash);
  return script;
}

Status SignInput(primitives::Transaction& tx, size_t inputIndex, ByteView spentScript,
                 int64_t spentValue, const crypto::PrivateKey& privKey,
                 const crypto::PublicKey& pubKey, uint32_t net) {
  if (inputIndex >= tx.Inputs.size()) {
    return Failf("input {} out of range ({} inputs)", inputIndex, tx.Inputs.size());
  }
  const Hash20 keyHash = crypto::Hash160(pubKey);
  const Bytes p2pkh = primitives::P2PKHScript(keyHash);
  const bool legacy = std::ranges::equal(ByteView(p2pkh), spentScript);
  const bool witness = primitives::ExtractP2WPKHHash(spentScript) == keyHash;
  if (!legacy && !witness) {
    return Failf("input {}: script is neither P2PKH nor P2WPKH of the key", inputIndex);
  }
  // A witness spend signs the P2PKH script of its program as the script code.
  const Hash digest = legacy ? CalcSigHash(tx, inputIndex, spentScript, net)
                             : CalcSigHashWitnessV0(tx, inputIndex, p2pkh, spentValue, net);
  auto sig = crypto::Sign(privKey, digest);
  if (!sig) return Fail(Error::Wrapf(sig.error(), "sign input {}", inputIndex));
  // The hash type byte follows the signature and must be the type that the digest ended with.
  sig->push_back(kSigHashAll);
  primitives::TxInput& in = tx.Inputs[inputIndex];
  // Neither digest covers a ScriptSig or Witness, so this write leaves the signatures of other
  // inputs valid. Both fields are set in either branch, which removes what an earlier signing
  // left.
  if (legacy) {
    in.ScriptSig = BuildP2PKHScriptSig(*sig, pubKey);
    in.Witness = {};
  } else {
    in.ScriptSig.clear();
    in.Witness = primitives::Witness{*sig, Bytes(pubKey.begin(), pubKey.end())};
  }
  return {};
}

}  // namespace dvnt::chain
