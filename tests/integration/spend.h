// Payments the integration tests send to the nodes they drive.
#pragma once

#include <cstdint>

#include "chain/sign.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "primitives/script.h"
#include "primitives/transaction.h"

namespace dvnt::testing {

// A signed spend of a P2PKH output of key worth value atoms, paying value less fee back to the
// same script.
inline primitives::Transaction SignedSpend(const crypto::KeyPair& key,
                                           const primitives::OutPoint& from, int64_t value,
                                           int64_t fee, uint32_t net) {
  const Bytes script = primitives::P2PKHScript(crypto::Hash160(key.PubKey));
  primitives::Transaction tx;
  tx.Version = 1;
  tx.Inputs.push_back({from, {}, 0xFFFFFFFF, {}});
  tx.Outputs.push_back({value - fee, script});
  chain::SignInput(tx, 0, script, value, key.PrivKey, key.PubKey, net).value();
  return tx;
}

}  // namespace dvnt::testing
