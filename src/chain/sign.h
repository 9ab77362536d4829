// Signing of the inputs this node knows how to spend with one key: P2PKH and P2WPKH outputs of the
// key's own hash. Used by every part of the node or its tools that builds its own spends (the
// payout sweeper, the command-line client). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/keys.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::chain {

// Signs input inputIndex of tx, which spends an output of spentValue atoms paying spentScript,
// with SIGHASH_ALL: a P2PKH script gets a signature script (signature and key) and no witness, a
// P2WPKH script an empty signature script and a two-item witness. The outputs and every input's
// outpoint must be final: a later change invalidates the signature. Errors: "input %d out of range
// (%d inputs)"; "input %d: script is neither P2PKH nor P2WPKH of the key"; "sign input %d: %w".
Status SignInput(primitives::Transaction& tx, size_t inputIndex, ByteView spentScript,
                 int64_t spentValue, const crypto::PrivateKey& privKey,
                 const crypto::PublicKey& pubKey, uint32_t net);

// The P2WPKH output script of a key hash: 0x00 0x14 followed by the 20 bytes.
Bytes P2WPKHScript(const Hash20& hash);

}  // namespace dvnt::chain
