/*
 * Matches the spent script to a template and runs that template's check, which ends at the first
 * failure. ExecuteScript dispatches; the P2TR branch splits again on the number of witness items.
 * The key-hash templates first tie the public key to the output by its hash, then rebuild the
 * signed message and verify the signature over it. Signatures and keys are handled as views into
 * the scriptSig or witness, so those bytes must outlive the call. The budget is charged by the
 * dispatching functions before a single-signature check starts, and is handed on to the script
 * path.
 */
#include "chain/script.h"

#include "chain/taproot_sighash.h"
#include "chain/tapscript.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "primitives/script.h"

namespace dvnt::chain {
namespace {

using primitives::Transaction;

constexpr uint8_t kOpPushData1 = 0x4C;
constexpr uint8_t kOpPushData2 = 0x4D;
// Opcodes up to this one are their own data length, 1 to 75 bytes; the next value, 0x4C, already
// means OP_PUSHDATA1.
constexpr uint8_t kMaxDirectPush = 0x4B;

// Must run before tx.Inputs is indexed, as the access itself is unchecked. With no inputs, index 0
// fails too.
Status CheckInputIndex(const Transaction& tx, size_t inputIndex) {
  if (inputIndex >= tx.Inputs.size()) {
    return Failf("input index {} out of range ({} inputs)", inputIndex, tx.Inputs.size());
  }
  return {};
}

// Counts the one signature check of a single-signature template; a budget always has room for it.
Status ChargeOne(SigCheckBudget* budget) { return budget == nullptr ? Status{} : budget->Charge(); }

// The signature without its trailing hash-type byte; the caller has checked it is not empty.
ByteView WithoutHashType(ByteView sig) { return sig.first(sig.size() - 1); }

}  // namespace

Status ExecuteScript(ByteView scriptSig, ByteView scriptPubKey, const Transaction& tx,
                     size_t inputIndex, int64_t spentValue, std::span<const ByteView> spentScripts,
                     std::span<const int64_t> spentValues, uint32_t net, SigHashCache* cache,
                     SigCheckBudget* budget) {
  // Checked ahead of the template match, so a bad index fails even for a script that needs no
  // check. It also covers executeP2PKH, which does not test the index itself.
  if (auto ok = CheckInputIndex(tx, inputIndex); !ok) return ok;
  if (primitives::IsP2PKHScript(scriptPubKey)) {
    // Charged here and not in executeP2PKH, so calling that function directly uses no budget. A
    // spent budget stops the input before its key is hashed.
    if (auto st = ChargeOne(budget); !st) return st;
    return executeP2PKH(scriptSig, scriptPubKey, tx, inputIndex, net);
  }
  if (primitives::IsP2WPKHScript(scriptPubKey)) {
    if (auto st = ChargeOne(budget); !st) return st;
    return executeP2WPKH(scriptSig, scriptPubKey, tx, inputIndex, spentValue, net, cache);
  }
  if (primitives::IsP2TRScript(scriptPubKey)) {
    // Nothing is charged at this point: executeP2TR does it for a key-path spend, and a second
    // charge here would count that one check twice.
    return executeP2TR(scriptSig, scriptPubKey, tx, inputIndex, net, spentScripts, spentValues,
                       cache, budget);
  }
  // Not a template: spendable by anyone, nothing to check.
  return {};
}

// Each length byte doubles as the push opcode, so both arguments must be 1 to 75 bytes long for
// readDataPush to read them back. A 71-byte signature and a 33-byte key give 0x47, the signature,
// 0x21 and the key: 106 bytes.
Bytes BuildP2PKHScriptSig(ByteView signature, ByteView publicKey) {
  Bytes out;
  out.reserve(2 + signature.size() + publicKey.size());
  out.push_back(static_cast<uint8_t>(signature.size()));
  Append(out, signature);
  out.push_back(static_cast<uint8_t>(publicKey.size()));
  Append(out, publicKey);
  return out;
}

Status executeP2PKH(ByteView scriptSig, ByteView scriptPubKey, const Transaction& tx,
                    size_t inputIndex, uint32_t net) {
  auto parsed = parseP2PKHScriptSig(scriptSig);
  if (!parsed) return Fail(Error::Wrap("invalid P2PKH scriptSig", parsed.error()));
  auto keyHash = primitives::ExtractP2PKHHash(scriptPubKey);
  if (!keyHash) return Failf("malformed P2PKH scriptPubKey");
  // Ties the key to the output. Without this comparison a valid signature by any key at all would
  // spend it.
  if (crypto::Hash160(parsed->PubKey) != *keyHash) return Failf("pubkey hash mismatch");
  ByteView sig = parsed->Signature;
  // Two bytes are the least that leave something to verify once the hash type is cut off; the test
  // also keeps back() from being called on an empty view.
  if (sig.size() < 2) return Failf("signature too short");
  if (sig.back() != kSigHashAll) return Failf("unsupported sighash type 0x{:02x}", sig.back());
  Hash hash = calcSigHash(tx, inputIndex, scriptPubKey, net);
  if (!crypto::Verify(parsed->PubKey, hash, WithoutHashType(sig))) {
    return Failf("invalid signature");
  }
  return {};
}

Status executeP2WPKH(ByteView scriptSig, ByteView scriptPubKey, const Transaction& tx,
                     size_t inputIndex, int64_t spentValue, uint32_t net, SigHashCache* cache) {
  if (!scriptSig.empty()) return Failf("P2WPKH input must have empty scriptSig");
  auto program = primitives::ExtractP2WPKHHash(scriptPubKey);
  if (!program) return Failf("malformed P2WPKH scriptPubKey");
  // Repeated here for direct callers, since the witness is read straight after and
  // CalcSigHashWitnessV0 indexes the inputs without a test.
  if (auto ok = CheckInputIndex(tx, inputIndex); !ok) return ok;
  const primitives::Witness& witness = tx.Inputs[inputIndex].Witness;
  if (witness.size() != 2) {
    return Failf("P2WPKH witness must have 2 items, got {}", witness.size());
  }
  const ByteView sig = witness[0];
  const ByteView pubKey = witness[1];
  if (pubKey.size() != crypto::kPubKeySize) {
    return Failf("P2WPKH pubkey must be 33-byte compressed, got {} bytes", pubKey.size());
  }
  if (crypto::Hash160(pubKey) != *program) return Failf("P2WPKH pubkey hash mismatch");
  if (sig.size() < 2) return Failf("P2WPKH signature too short");
  if (sig.back() != kSigHashAll) {
    return Failf("P2WPKH unsupported sighash type 0x{:02x}", sig.back());
  }
  // The message commits to the P2PKH script rebuilt from the 20-byte program, not to the witness
  // output script. Passing scriptPubKey instead would produce a different hash and reject valid
  // signatures.
  Bytes scriptCode = primitives::P2PKHScript(*program);
  Hash hash = CalcSigHashWitnessV0(tx, inputIndex, scriptCode, spentValue, net, cache);
  if (!crypto::Verify(pubKey, hash, WithoutHashType(sig))) {
    return Failf("invalid P2WPKH signature");
  }
  return {};
}

Status executeP2TR(ByteView scriptSig, ByteView scriptPubKey, const Transaction& tx,
                   size_t inputIndex, uint32_t net, std::span<const ByteView> spentScripts,
                   std::span<const int64_t> spentValues, SigHashCache* cache,
                   SigCheckBudget* budget) {
  if (!scriptSig.empty()) return Failf("P2TR input must have empty scriptSig");
  if (auto ok = CheckInputIndex(tx, inputIndex); !ok) return ok;
  const size_t items = tx.Inputs[inputIndex].Witness.size();
  if (items == 1) {
    // Only the key path has a fixed cost of one check. The script path receives the budget itself,
    // because the number of checks depends on the script being run.
    if (auto st = ChargeOne(budget); !st) return st;
    return executeP2TRKeyPath(scriptSig, scriptPubKey, tx, inputIndex, net, spentScripts,
                              spentValues, cache);
  }
  if (items >= 2) {
    return executeP2TRScriptPath(scriptPubKey, tx, inputIndex, spentScripts, spentValues, net,
                                 cache, budget);
  }
  return Failf("P2TR input has empty witness");
}

// Repeats the scriptSig and index tests of executeP2TR so that it can also be called on its own.
Status executeP2TRKeyPath(ByteView scriptSig, ByteView scriptPubKey, const Transaction& tx,
                          size_t inputIndex, uint32_t net, std::span<const ByteView> spentScripts,
                          std::span<const int64_t> spentValues, SigHashCache* cache) {
  if (!scriptSig.empty()) return Failf("P2TR input must have empty scriptSig");
  auto outputKey = primitives::ExtractP2TRKey(scriptPubKey);
  if (!outputKey) return Failf("malformed P2TR scriptPubKey");
  if (auto ok = CheckInputIndex(tx, inputIndex); !ok) return ok;
  const primitives::Witness& witness = tx.Inputs[inputIndex].Witness;
  if (witness.size() != 1) {
    return Failf("P2TR key-path witness must have 1 item, got {}", witness.size());
  }
  const ByteView sig = witness[0];
  uint8_t hashType = kSigHashDefault;
  if (sig.size() == crypto::kSchnorrSigSize + 1) {
    hashType = sig.back();
    // Otherwise one signature would have two accepted encodings, 64 bytes or the same 64 followed
    // by 0x00, and the witness could be altered without the signer.
    if (hashType == kSigHashDefault) {
      return Failf("P2TR: explicit sighash type must not be 0x00 (use 64-byte form)");
    }
  } else if (sig.size() != crypto::kSchnorrSigSize) {
    return Failf("P2TR signature must be 64 or 65 bytes, got {}", sig.size());
  }
  auto hash =
      CalcTaprootKeySpendSigHash(tx, inputIndex, spentScripts, spentValues, hashType, net, cache);
  if (!hash) return Fail(Error::Wrap("P2TR sighash", hash.error()));
  // The cut leaves a 64-byte signature whole and drops the hash type from a 65-byte one; that byte
  // already took part through the message hash.
  if (!crypto::SchnorrVerify(*outputKey, *hash, sig.first(crypto::kSchnorrSigSize))) {
    return Failf("invalid P2TR signature");
  }
  return {};
}

Result<P2PKHScriptSig> parseP2PKHScriptSig(ByteView scriptSig) {
  auto sig = readDataPush(scriptSig, 0);
  if (!sig) return Fail(Error::Wrap("sig push", sig.error()));
  // The key push starts where the signature push ended: a 71-byte signature consumes 72 bytes with
  // its opcode, so the key's opcode is read at offset 72.
  auto pubKey = readDataPush(scriptSig, sig->Consumed);
  if (!pubKey) return Fail(Error::Wrap("pubkey push", pubKey.error()));
  if (pubKey->Data.size() != crypto::kPubKeySize) {
    return Failf("expected 33-byte compressed pubkey, got {} bytes", pubKey->Data.size());
  }
  return P2PKHScriptSig{sig->Data, pubKey->Data};
}

// Works out header, the opcode plus its length bytes, and length, the data after it. For 4C 50
// followed by 80 bytes, header is 2, length is 80 and Consumed is 82, which is what a caller adds
// to position to reach the next push.
Result<DataPush> readDataPush(ByteView script, size_t position) {
  if (position >= script.size()) return Failf("script: unexpected end of data");
  const uint8_t op = script[position];
  // Cannot wrap, since position is known to be below the size.
  const size_t remaining = script.size() - position - 1;  // bytes after the opcode
  size_t header = 0;
  size_t length = 0;
  if (op >= 0x01 && op <= kMaxDirectPush) {
    header = 1;
    length = op;
  } else if (op == kOpPushData1) {
    if (remaining < 1) return Failf("OP_PUSHDATA1: missing length byte");
    header = 2;
    length = script[position + 1];
  } else if (op == kOpPushData2) {
    if (remaining < 2) return Failf("OP_PUSHDATA2: missing length bytes");
    header = 3;
    length = ReadLE<uint16_t>(script.data() + position + 1);
  } else {
    return Failf("script: unsupported opcode 0x{:02x} at offset {}", op, position);
  }
  // The branches above made sure the header fits, so this subtraction cannot wrap either. A
  // 10-byte script starting with 0x0A needs 10 bytes but has 9 left, and fails.
  if (length > script.size() - position - header) {
    return Failf("script: push overflows script boundary (need {} bytes)", length);
  }
  return DataPush{script.subspan(position + header, length), header + length};
}

}  // namespace dvnt::chain
