// The per-block difficulty retarget: a linearly weighted moving average (LWMA) of the last 60
// solve times, newer blocks weighing more. Pure arithmetic over the headers passed in; fetching
// them from the chain is the chain object's job. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "primitives/block_header.h"

namespace dvnt::consensus {

// Number of solve times averaged.
inline constexpr int kLWMAWindow = 60;
// Headers a retarget needs: one more than the solve times.
inline constexpr int kLWMAHeaders = kLWMAWindow + 1;

// The bits required of the block that follows the last header of window.
//
// window: headers oldest first, ending with the parent of the block whose bits are wanted; only
// the last 61 are looked at. target_spacing: the intended seconds between blocks. limit_bits: the
// compact form of the easiest allowed target.
//
// Each solve time is clamped to [-5, 6] target spacings and weighted 1 (oldest) to 60 (newest);
// the weighted sum is floored at a quarter of its value at exactly the target spacing, and the
// average target of the last 60 headers is scaled by it. Fewer than 61 headers, a non-positive
// spacing or a non-positive result give limit_bits; a result easier than limit_bits is capped to
// it. The arithmetic is exact whatever the timestamps, so no input can overflow.
uint32_t NextRequiredBitsLWMA(std::span<const primitives::BlockHeader> window,
                              int64_t target_spacing, uint32_t limit_bits);

}  // namespace dvnt::consensus
