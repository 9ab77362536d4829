// Pool policy for scripts and sizes: limits that the node applies to the transactions it admits to
// its pool and relays, tighter than block validity. Blocks never see them: block validation passes
// no SigCheckBudget and never calls the pool's admission check, so a block is judged exactly by the
// consensus rules whatever this file says.
//
// The budget exists because a valid script-path spend can ask for one failing Schnorr verification
// for every few bytes of its witness; without it a single pooled transaction could cost tens of
// CPU-seconds to admit. A budget belongs to one input and one thread.
#pragma once

#include <cstddef>

#include "util/error.h"

namespace dvnt::chain {

// The heaviest transaction the pool admits, in weight units: a tenth of a block.
inline constexpr size_t kMaxPoolTxWeight = 400'000;
// Witness bytes that pay for one signature check beyond the first.
inline constexpr size_t kWitnessBytesPerSigCheck = 50;

// The signature checks one input may run while it is judged for the pool: one for every
// kWitnessBytesPerSigCheck bytes of its witness's serialized size (item count, lengths and items),
// plus one. A key-path, P2PKH or P2WPKH spend (one check each) is always within it.
class SigCheckBudget {
 public:
  explicit SigCheckBudget(size_t witnessSize)
      : limit_(witnessSize / kWitnessBytesPerSigCheck + 1), witnessSize_(witnessSize) {}

  // Counts one signature check before it runs; fails, counting nothing, once the budget is spent:
  // "signature checks exceed budget %d (%d-byte witness)".
  Status Charge() {
    if (used_ == limit_) {
      return Failf("signature checks exceed budget {} ({}-byte witness)", limit_, witnessSize_);
    }
    ++used_;
    return {};
  }
  size_t Limit() const { return limit_; }
  size_t Used() const { return used_; }

 private:
  size_t limit_;
  size_t witnessSize_;
  size_t used_ = 0;
};

}  // namespace dvnt::chain
