/*
 * Takes the median of recent header timestamps by sorting a copy of them in a fixed array.
 */
#include "consensus/median_time.h"

#include <algorithm>
#include <array>

namespace dvnt::consensus {

int64_t CalcMedianTimePast(std::span<const primitives::BlockHeader> window) {
  if (window.empty()) return 0;
  const size_t m = std::min(window.size(), static_cast<size_t>(kMedianTimeSpan));
  std::array<int64_t, kMedianTimeSpan> times;
  const auto last = window.last(m);
  for (size_t i = 0; i < m; ++i) times[i] = last[i].Timestamp;
  std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(m));
  // Eleven times give index 5, four give index 2.
  return times[m / 2];
}

}  // namespace dvnt::consensus
