// The bits a block must carry at a given height on a given parent: the genesis bits, the easiest
// target for the first 60 blocks and, on networks that allow it, after a long gap, otherwise the
// LWMA retarget over the 61 headers ending with the parent. One rule for every caller — block
// acceptance over the stored chain and the header tree over headers held in memory — so the two
// can never disagree. Pure; the caller supplies the headers. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "primitives/block_header.h"
#include "util/error.h"

namespace dvnt::consensus {

// Heights below this take the easiest target; from it on the retarget runs.
inline constexpr uint64_t kFirstRetargetHeight = 61;
// A block timestamp may lie at most this many seconds ahead of the clock of the node judging it.
inline constexpr int64_t kMaxFutureBlockTime = 7200;

// The network's parameters the rule reads.
struct RetargetRules {
  uint32_t genesisBits = 0;
  uint32_t powLimitBits = 0;
  int64_t blockTime = 0;  // target spacing, seconds
  bool allowMinDifficultyBlocks = false;
};

// Gives up to count headers ending with the parent, oldest first (fewer only at genesis).
using HeaderWindowFetch = std::function<Result<std::vector<primitives::BlockHeader>>(int count)>;

// The bits of a block at height whose parent is parent (absent for height 0) and whose timestamp
// is timestamp. fetch is called only when the retarget runs; its error comes back wrapped as
// "fetch lwma window at height %d: %w".
Result<uint32_t> ExpectedBits(uint64_t height, const primitives::BlockHeader* parent,
                              int64_t timestamp, const RetargetRules& rules,
                              const HeaderWindowFetch& fetch);

}  // namespace dvnt::consensus
