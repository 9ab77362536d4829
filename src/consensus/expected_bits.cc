/*
 * Picks a block's difficulty bits by testing the height and timestamp cases in order, fetching
 * headers only when none of them settles it.
 */
#include "consensus/expected_bits.h"

#include "consensus/lwma.h"

namespace dvnt::consensus {

Result<uint32_t> ExpectedBits(uint64_t height, const primitives::BlockHeader* parent,
                              int64_t timestamp, const RetargetRules& rules,
                              const HeaderWindowFetch& fetch) {
  if (height == 0) return rules.genesisBits;
  if (height < kFirstRetargetHeight) return rules.powLimitBits;
  // The gap must exceed two spacings: with a blockTime of 60, 121 seconds qualifies and 120 does
  // not.
  if (rules.allowMinDifficultyBlocks && parent != nullptr &&
      timestamp > parent->Timestamp + 2 * rules.blockTime) {
    return rules.powLimitBits;
  }
  auto window = fetch(kLWMAHeaders);
  if (!window) {
    return Fail(Error::Wrapf(window.error(), "fetch lwma window at height {}", height));
  }
  return NextRequiredBitsLWMA(*window, rules.blockTime, rules.powLimitBits);
}

}  // namespace dvnt::consensus
