// Signature hashes of the public-key-hash templates: the legacy hash that P2PKH signatures commit
// to and the witness version 0 hash of P2WPKH. Both begin with the network value, so a signature
// never verifies on another network. Pure functions, safe from any thread; a SigHashCache belongs
// to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "primitives/transaction.h"
#include "util/bytes.h"

namespace dvnt::chain {

// The only hash type the public-key-hash templates know: SIGHASH_ALL.
inline constexpr uint8_t kSigHashAll = 0x01;

// Per-transaction sub-hashes shared by every input's signature hash, so that a transaction with
// many witness inputs hashes its inputs and outputs once instead of once per input. Each sub-hash
// is computed the first time it is asked for. The single SHA-256 forms are the taproot
// sha_prevouts, sha_sequences and sha_outputs (the last two also serve the template hash of
// OP_CHECKTEMPLATEVERIFY); the version 0 hashPrevouts, hashSequence and hashOutputs are SHA-256 of
// those (Hash256 of the same bytes). The taproot hashes of the spent outputs, which are not part
// of the transaction, are kept for the spent outputs they were first asked with.
//
// The cache keeps a reference to tx, which must outlive it and must not change meanwhile. It is
// not safe for concurrent use: give each thread its own.
class SigHashCache {
 public:
  explicit SigHashCache(const primitives::Transaction& tx) : tx_(&tx) {}
  SigHashCache(const SigHashCache&) = delete;
  SigHashCache& operator=(const SigHashCache&) = delete;

  const primitives::Transaction& Tx() const { return *tx_; }

  // SHA-256 of every input's outpoint (TxID 32 bytes, Index 4 bytes LE), in input order.
  const Hash& ShaPrevouts() { return single().Prevouts; }
  // SHA-256 of every input's Sequence (4 bytes LE each).
  const Hash& ShaSequences() { return single().Sequences; }
  // SHA-256 of every output as Value (8 bytes LE), CompactSize script length, script.
  const Hash& ShaOutputs() { return single().Outputs; }

  // Hash256 of the same bytes: the version 0 hashPrevouts, hashSequence and hashOutputs.
  const Hash& HashPrevouts() { return dbl().Prevouts; }
  const Hash& HashSequence() { return dbl().Sequences; }
  const Hash& HashOutputs() { return dbl().Outputs; }

  // The template hash's script-signature field: SHA-256 of every input's ScriptSig as CompactSize
  // length and bytes, or 32 zero bytes when every ScriptSig is empty.
  const Hash& TemplateScriptSigs();

  // The taproot sub-hashes of the outputs the inputs spend, one entry per input in input order.
  struct SpentHashes {
    Hash Amounts;        // sha_amounts: SHA-256 of every spent value, 8 bytes LE each
    Hash ScriptPubKeys;  // sha_scriptpubkeys: SHA-256 of every spent script, CompactSize length
                         // first
  };
  // Computed on the first call; a later call with the same two spans (same first element and
  // length) reuses them, a call with other spans computes them afresh for those. The spent outputs
  // must not change while they are in use.
  const SpentHashes& Spent(std::span<const ByteView> spentScripts,
                           std::span<const int64_t> spentValues);

 private:
  struct SubHashes {
    Hash Prevouts;
    Hash Sequences;
    Hash Outputs;
  };
  const SubHashes& single();
  const SubHashes& dbl();

  const primitives::Transaction* tx_;
  std::optional<SubHashes> single_;
  std::optional<SubHashes> double_;
  std::optional<Hash> scriptSigs_;
  std::optional<SpentHashes> spent_;
  std::span<const ByteView> spentScripts_;
  std::span<const int64_t> spentValues_;
};

// The legacy signature hash of input inputIndex: Hash256 of Net (4 bytes LE), Version, the input
// count, every input as outpoint, script and Sequence — the whole spentScript for the signed input,
// an empty script (one 0x00 byte) for every other — the outputs, LockTime and the hash type 1 as
// 4 bytes LE. spentScript goes in unchanged. An inputIndex past the last input signs no input's
// script (every input then carries the empty script).
Hash calcSigHash(const primitives::Transaction& tx, size_t inputIndex, ByteView spentScript,
                 uint32_t net);

// The exported name of calcSigHash, for code that signs its own P2PKH inputs.
inline Hash CalcSigHash(const primitives::Transaction& tx, size_t inputIndex, ByteView spentScript,
                        uint32_t net) {
  return calcSigHash(tx, inputIndex, spentScript, net);
}

// The witness version 0 signature hash of input inputIndex with the given script code and spent
// value: Hash256 of Net ‖ Version ‖ hashPrevouts ‖ hashSequence ‖ the input's outpoint ‖
// CompactSize script-code length ‖ script code ‖ spent value (8 bytes LE) ‖ the input's Sequence ‖
// hashOutputs ‖ LockTime ‖ hash type 1 (4 bytes LE).
//
// Precondition: inputIndex < tx.Inputs.size(). cache, when given, supplies the sub-hashes; a cache
// built for another transaction object is ignored, so it can never change the result.
Hash CalcSigHashWitnessV0(const primitives::Transaction& tx, size_t inputIndex, ByteView scriptCode,
                          int64_t spentValue, uint32_t net, SigHashCache* cache = nullptr);

}  // namespace dvnt::chain
