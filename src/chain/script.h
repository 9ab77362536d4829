// Script verification: decides whether an input may spend the output it names. There is no general
// interpreter; each recognised output template (P2PKH, P2WPKH, P2TR) has its own check, and any
// other output script is spendable without one. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "chain/policy.h"
#include "chain/sighash.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::chain {

// Checks input inputIndex of tx against the output it spends, dispatching on the spent output's
// script by exact template match, in this order: P2PKH, P2WPKH (with spentValue), P2TR (with the
// spent scripts and values of all inputs). Any other script succeeds without looking at the
// input's scriptSig or witness.
//
// spentScripts and spentValues hold the spent output of every input of tx, in input order.
// cache, when given, must be built for tx and is shared by the calls for one transaction (see
// SigHashCache). Fails with "input index %d out of range (%d inputs)" when tx has no such input,
// else with the first failing check of the template.
//
// budget is pool policy and stays null for blocks: when given, every signature check the input
// runs is counted against it as it comes (one for a P2PKH, P2WPKH or key-path spend; each check
// of a tapscript with a non-empty signature), and the check that would pass it fails instead,
// with the budget's error, before any work is done for it.
Status ExecuteScript(ByteView scriptSig, ByteView scriptPubKey, const primitives::Transaction& tx,
                     size_t inputIndex, int64_t spentValue, std::span<const ByteView> spentScripts,
                     std::span<const int64_t> spentValues, uint32_t net,
                     SigHashCache* cache = nullptr, SigCheckBudget* budget = nullptr);

// The P2PKH check. In order: the scriptSig must parse ("invalid P2PKH scriptSig: %w"); scriptPubKey
// must be P2PKH ("malformed P2PKH scriptPubKey"); Hash160 of the public key must be its hash
// ("pubkey hash mismatch"); the signature push must hold at least 2 bytes ("signature too short");
// its last byte must be SIGHASH_ALL ("unsupported sighash type 0x%02x"); the rest must be a valid
// ECDSA signature of calcSigHash by the key ("invalid signature"). The witness is not looked at.
Status executeP2PKH(ByteView scriptSig, ByteView scriptPubKey, const primitives::Transaction& tx,
                    size_t inputIndex, uint32_t net);

// The P2WPKH check. In order: scriptSig must be empty ("P2WPKH input must have empty scriptSig");
// scriptPubKey must be P2WPKH ("malformed P2WPKH scriptPubKey"); the witness must have 2 items
// ("P2WPKH witness must have 2 items, got %d"); item 1 must be a 33-byte key ("P2WPKH pubkey must
// be 33-byte compressed, got %d bytes") whose Hash160 is the program ("P2WPKH pubkey hash
// mismatch"); item 0 must hold at least 2 bytes ("P2WPKH signature too short") and end in
// SIGHASH_ALL ("P2WPKH unsupported sighash type 0x%02x"); the rest must be a valid ECDSA signature
// of CalcSigHashWitnessV0 over the P2PKH script of the program ("invalid P2WPKH signature").
// Fails with "input index %d out of range (%d inputs)" when tx has no such input.
Status executeP2WPKH(ByteView scriptSig, ByteView scriptPubKey, const primitives::Transaction& tx,
                     size_t inputIndex, int64_t spentValue, uint32_t net,
                     SigHashCache* cache = nullptr);

// Spending of a P2TR output. In order: scriptSig must be empty ("P2TR input must have empty
// scriptSig"); the input must exist ("input index %d out of range (%d inputs)"); a witness of one
// item is a key-path spend (executeP2TRKeyPath), one of two or more items a script-path spend
// (executeP2TRScriptPath in chain/tapscript.h); an empty witness fails with "P2TR input has empty
// witness". budget as for ExecuteScript.
Status executeP2TR(ByteView scriptSig, ByteView scriptPubKey, const primitives::Transaction& tx,
                   size_t inputIndex, uint32_t net, std::span<const ByteView> spentScripts,
                   std::span<const int64_t> spentValues, SigHashCache* cache = nullptr,
                   SigCheckBudget* budget = nullptr);

// The key-path check. In order: scriptSig must be empty ("P2TR input must have empty scriptSig");
// scriptPubKey must be P2TR ("malformed P2TR scriptPubKey"); the input must exist ("input index %d
// out of range (%d inputs)"); the witness must have 1 item ("P2TR key-path witness must have 1
// item, got %d"); that signature is 64 bytes (hash type 0x00) or 65 bytes with a last byte other
// than 0x00 ("P2TR: explicit sighash type must not be 0x00 (use 64-byte form)"; other lengths "P2TR
// signature must be 64 or 65 bytes, got %d"); CalcTaprootKeySpendSigHash must succeed ("P2TR
// sighash: %w"); the first 64 bytes must be a valid Schnorr signature of that hash by the output
// key taken from the script, untweaked ("invalid P2TR signature").
Status executeP2TRKeyPath(ByteView scriptSig, ByteView scriptPubKey,
                          const primitives::Transaction& tx, size_t inputIndex, uint32_t net,
                          std::span<const ByteView> spentScripts,
                          std::span<const int64_t> spentValues, SigHashCache* cache = nullptr);

// The two pushes of a P2PKH scriptSig, as views into it.
struct P2PKHScriptSig {
  ByteView Signature;  // DER signature followed by the hash-type byte
  ByteView PubKey;     // 33 bytes
};

// The signature script of a P2PKH spend: a one-byte push of signature (DER plus its hash-type
// byte), then a one-byte push of publicKey. Both fit a direct push: a DER signature with its hash
// type is at most 73 bytes and a compressed key 33.
Bytes BuildP2PKHScriptSig(ByteView signature, ByteView publicKey);

// Reads the signature push at offset 0 ("sig push: %w") and the push after it ("pubkey push:
// %w"); the public key must be 33 bytes ("expected 33-byte compressed pubkey, got %d bytes").
// Bytes after the second push are ignored.
Result<P2PKHScriptSig> parseP2PKHScriptSig(ByteView scriptSig);

// One data push and how many script bytes it took (opcode, length bytes and data).
struct DataPush {
  ByteView Data;  // a view into the script
  size_t Consumed = 0;
};

// Reads the data push starting at position: opcodes 0x01-0x4B push that many bytes, OP_PUSHDATA1
// and OP_PUSHDATA2 take a 1- or 2-byte little-endian length. No minimal-push rule. Errors: "script:
// unexpected end of data" (position at or past the end); "OP_PUSHDATA1: missing length byte";
// "OP_PUSHDATA2: missing length bytes"; "script: unsupported opcode 0x%02x at offset %d" (any other
// opcode, 0x00 and OP_PUSHDATA4 included); "script: push overflows script boundary (need %d
// bytes)".
Result<DataPush> readDataPush(ByteView script, size_t position);

}  // namespace dvnt::chain
