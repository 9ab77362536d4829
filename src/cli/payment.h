// Building a signed payment from one key's spendable outputs: input selection, fee from the
// signed virtual size, change back to the key and the administration-fee output of networks that
// have one. Pure: the caller fetches the outputs and submits the result.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/params.h"
#include "crypto/keys.h"
#include "primitives/transaction.h"
#include "util/bytes.h"
#include "util/error.h"

namespace dvnt::cli {

// An output the key may spend in the next block, paying spentScript (the key's P2PKH or P2WPKH
// script).
struct Spendable {
  primitives::OutPoint outPoint;
  int64_t value = 0;
  Bytes script;
};

struct Payment {
  primitives::Transaction tx;
  int64_t fee = 0;     // inputs minus outputs, atoms
  int64_t change = 0;  // atoms back to the key; 0 when there is no change output
};

// Change smaller than the fee of spending it later (a P2PKH input is about this many virtual
// bytes) would cost more than it is worth: it goes to the fee instead.
inline constexpr int64_t kP2PKHInputVBytes = 148;

// Pays amount atoms to destScript from coins (largest first, as few as needed) at feeRate atoms
// per virtual byte of the signed transaction, adds params' administration-fee output when the
// network has one, and sends the rest back to the key's P2PKH script unless that is dust. The fee
// is at least feeRate × vsize and exceeds it only by dust that was not worth a change output.
// Errors: "amount must be positive"; "fee rate must be positive"; "insufficient funds: %s DVNT
// spendable, %s DVNT needed (amount %s + administration fee %s + network fee %s)"; "the payment
// would need more than %d inputs, too many for one transaction; ..." (beyond the pool's weight
// limit); SignInput's. Only the final choice of inputs is signed.
Result<Payment> BuildPayment(std::vector<Spendable> coins, const crypto::KeyPair& key,
                             const Bytes& destScript, int64_t amount, int64_t feeRate,
                             const chain::ChainParams& params);

// The virtual size of a transaction: its weight divided by four, rounded up.
int64_t VirtualSize(const primitives::Transaction& tx);

}  // namespace dvnt::cli
