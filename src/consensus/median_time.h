// Median time past: the median timestamp of the last 11 headers, the lower bound that a new
// block's timestamp must exceed. Pure, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "primitives/block_header.h"

namespace dvnt::consensus {

// Headers looked at by the median.
inline constexpr int kMedianTimeSpan = 11;

// The median timestamp of the last min(11, size) headers of window (oldest first): after sorting
// them ascending, the element at index m / 2, so for an even count the upper of the two middle
// values. An empty window gives 0.
int64_t CalcMedianTimePast(std::span<const primitives::BlockHeader> window);

}  // namespace dvnt::consensus
