// The wide forms of the nonce lanes, each compiled in a file of its own for its instruction set
// and called only after the processor was found to support it. Internal to the crypto library.
#pragma once

#include <cstdint>

#include "crypto/keccak_lanes.h"

// GCC on x86-64: the wide forms exist, selected per function with target pragmas.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define DVNT_NONCE_LANES_X86 1
#endif

#ifdef DVNT_NONCE_LANES_X86
namespace dvnt::crypto::nonce_lanes {

// round0: HeaderNonceHasher's state after the first round's theta, rho and pi for nonce 0.
// out: NonceLaneDigests::words; only its first 4 (kAvx2) or 8 (kAvx512) lanes are written.
void DoubleHashAvx2(const uint64_t* round0, uint64_t first_nonce, uint64_t (*out)[kMaxNonceLanes]);
void DoubleHashAvx512(const uint64_t* round0, uint64_t first_nonce,
                      uint64_t (*out)[kMaxNonceLanes]);

}  // namespace dvnt::crypto::nonce_lanes
#endif
