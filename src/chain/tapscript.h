// The script path of a P2TR spend: the control block, the check that the output key commits to the
// revealed leaf script (BIP 341), and the tapscript interpreter that runs the leaf. The interpreter
// knows data pushes, small numbers, a few stack operations, equality, three hashes, signature
// checks (single key and CHECKSIGADD), the two timelock checks and CHECKTEMPLATEVERIFY, and refuses
// every other opcode. Each run owns its stack; every function is safe to call from any thread (a
// SigHashCache, when given, belongs to one thread at a time).
//
// Two bounds keep a hostile script from exhausting the machine, since the rules themselves bound a
// script only by the size of its transaction:
//  - stack memory: every item on the stack counts its length plus kTapScriptItemOverhead bytes, and
//    the total may not pass kMaxTapScriptStackMemory (32 MiB), eight times the largest witness a
//    block of 4 000 000 weight units can carry;
//  - hashing: OP_SHA256, OP_HASH160 and OP_HASH256 together may hash no more than
//    kTapScriptHashBytesPerWitnessByte (64) bytes per byte of the input's witness, plus
//    kTapScriptHashBytesBase (64 KiB). A hash opcode needs at least one script byte and, applied
//    to a hash, hashes at most 64 bytes, so chains of hashes and hashing every witness item dozens
//    of times stay inside it.
// A third bound is policy, for the pool only: with a SigCheckBudget in the context, each signature
// check with a non-empty signature is counted before it runs, and the run stops as soon as the
// budget is spent. A check with an empty signature is not counted: it verifies nothing and hashes
// nothing, so it costs no more than OP_DROP. Block validation passes no budget.
//
// Items are not copied: pushes and the initial stack refer to the witness, and OP_DUP copies a
// reference, so no opcode other than the hashes does work in proportion to an item's length more
// than once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chain/policy.h"
#include "chain/sighash.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::chain {

inline constexpr uint8_t kTapLeafVersion = 0xC0;
inline constexpr size_t kControlBlockBaseSize = 33;
inline constexpr size_t kMaxControlBlockDepth = 128;

inline constexpr size_t kMaxTapScriptStackMemory = size_t{32} << 20;
inline constexpr size_t kTapScriptItemOverhead = 64;
inline constexpr size_t kTapScriptHashBytesPerWitnessByte = 64;
inline constexpr size_t kTapScriptHashBytesBase = size_t{64} << 10;

// The fields of a control block: (leaf version | parity) ‖ 32-byte internal key ‖ 0 to 128 merkle
// path hashes of 32 bytes, leaf side first.
struct controlBlock {
  uint8_t LeafVersion = 0;   // the first byte with its low bit cleared
  uint8_t OutputParity = 0;  // the low bit of the first byte
  Hash InternalKey{};        // x-only internal key
  std::vector<Hash> MerklePath;
};

// Splits control block bytes into their fields. Errors, in this order: "tapscript: control block
// length %d < min %d" (length 32 or less; the minimum 33); "tapscript: control block path %d not a
// multiple of 32" (length − 33); "tapscript: merkle path depth %d exceeds max %d" (above 128).
Result<controlBlock> parseControlBlock(ByteView bytes);

// Checks that outputKey commits to the leaf: the leaf hash folded with every path hash by
// TapBranchHash, then TapTweakPubKey of the internal key with that root. Errors: "tapscript: tweak
// failed: %w"; "tapscript: output-key parity mismatch"; "tapscript: internal size invariant
// broken"; "tapscript: tweaked internal key does not match output key".
Status verifyTaprootCommitment(const controlBlock& cb, ByteView outputKey, const Hash& tapLeafHash);

// The script path of input inputIndex, whose witness w[0..n-1] has n ≥ 2 items. In order: a
// non-empty last item beginning 0x50 fails with "P2TR: annex is not supported"; the last item is
// the control block (parseControlBlock, errors unchanged), the one before it the leaf script, the
// rest the initial stack (w[0] at the bottom); the leaf version must be 0xC0 ("P2TR: unsupported
// leaf version 0x%02x"); scriptPubKey must be P2TR ("P2TR: malformed scriptPubKey"); the output
// key must commit to the leaf (verifyTaprootCommitment, errors unchanged); then executeTapScript.
// Fails with "input index %d out of range (%d inputs)" when tx has no such input, and with "P2TR
// script-path witness must have at least 2 items, got %d" when called for a shorter witness.
// budget, when given, limits the run's signature checks (pool policy; see above).
Status executeP2TRScriptPath(ByteView scriptPubKey, const primitives::Transaction& tx,
                             size_t inputIndex, std::span<const ByteView> spentScripts,
                             std::span<const int64_t> spentValues, uint32_t net,
                             SigHashCache* cache = nullptr, SigCheckBudget* budget = nullptr);

// What a tapscript run needs to know of its transaction. The spans and tx must outlive the run.
struct TapScriptContext {
  const primitives::Transaction& Tx;
  size_t InputIndex = 0;
  uint32_t Net = 0;
  std::span<const ByteView> SpentScripts;  // the output each input spends, in input order
  std::span<const int64_t> SpentValues;
  Hash TapLeafHash{};
  SigHashCache* Cache = nullptr;  // optional; see SigHashCache
  // Pool policy only: counts every signature check with a non-empty signature before it runs,
  // and ends the run with its error once spent. Null for blocks.
  SigCheckBudget* SigChecks = nullptr;
};

// Runs script over initialStack (bottom first). The bytes of script and initialStack must outlive
// the call. Execution stops at the first error; at the end exactly one item must remain
// ("tapscript: stack size after execution = %d, want 1") and it must be true ("tapscript: final
// stack top not truthy"). The hashing bound is taken from the witness of ctx.Tx's input
// ctx.InputIndex. Past a bound the run fails with "tapscript: stack memory %d exceeds limit %d" or
// "tapscript: bytes hashed %d exceed limit %d (%d-byte witness)", or with ctx.SigChecks's error.
// Fails with "input index %d out of range (%d inputs)" when ctx.Tx has no such input.
Status executeTapScript(ByteView script, const primitives::Witness& initialStack,
                        const TapScriptContext& ctx);

// The signature check of OP_CHECKSIG, OP_CHECKSIGVERIFY and OP_CHECKSIGADD. An empty signature is
// not valid and not an error. Otherwise, in order: "tapscript: empty pubkey with non-empty sig";
// "tapscript: pubkey must be 32 bytes, got %d"; a 64-byte signature has hash type 0x00, a 65-byte
// one its last byte, which must not be 0x00 ("tapscript: explicit SIGHASH_DEFAULT (0x00) is
// invalid"), any other length fails ("tapscript: sig must be 64 or 65 bytes, got %d"); the errors
// of CalcTapScriptSigHash unchanged. Then valid = SchnorrVerify of the first 64 bytes; an invalid
// signature is not an error.
Result<bool> tapscriptCheckSig(ByteView sig, ByteView pubKey, const TapScriptContext& ctx);

// Truth of a stack item: false when it is empty, all zero, or all zero but a last byte of 0x80.
bool tapTruthy(ByteView item);

// A script number: little-endian magnitude, sign in the top bit of the last byte, at most 4 bytes,
// minimally encoded; empty is 0. Errors: "number too large (%d bytes)"; "non-minimally-encoded
// number".
Result<int64_t> tapScriptNumToInt(ByteView b);
// The minimal script-number encoding of n (empty for 0).
Bytes tapIntToScriptNum(int64_t n);

inline constexpr size_t kStandardTemplateMsgSize = 116;

// The template message of OP_CHECKTEMPLATEVERIFY, 116 bytes: Version ‖ LockTime ‖ the script-
// signature field (SHA-256 of every ScriptSig with its CompactSize length, or 32 zero bytes when
// all are empty) ‖ input count (4) ‖ SHA-256 of the sequences ‖ output count (4) ‖ SHA-256 of the
// outputs ‖ inputIndex (4), integers little-endian. The script-signature field is always present,
// unlike BIP 119's form. cache, when given and built for tx, supplies the sub-hashes.
Bytes StandardTemplateMsg(const primitives::Transaction& tx, size_t inputIndex,
                          SigHashCache* cache = nullptr);
// SHA-256 of StandardTemplateMsg.
Hash standardTemplateHash(const primitives::Transaction& tx, size_t inputIndex,
                          SigHashCache* cache = nullptr);

}  // namespace dvnt::chain
