/*
 * Checks the median time past of a header list against hand-worked values, covering empty, short,
 * unsorted and overlong lists.
 */
#include "consensus/median_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace dvnt::consensus {
namespace {

// Keeps the given order, so the last entry becomes the newest header, with the greatest height.
std::vector<primitives::BlockHeader> WithTimes(const std::vector<int64_t>& times) {
  std::vector<primitives::BlockHeader> headers(times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    headers[i].Height = i;
    headers[i].Timestamp = times[i];
  }
  return headers;
}

// The median is the entry at index n / 2 of the sorted times: 1, 2, 3, 5 gives index 2, so 3, and
// eleven entries give index 5, so 60.
TEST(MedianTimePastTest, MedianOfTheLastElevenTimestamps) {
  const struct {
    const char* name;
    std::vector<int64_t> times;
    int64_t want;
  } cases[] = {
      {"no headers", {}, 0},
      {"one header", {42}, 42},
      {"two headers take the upper middle", {10, 20}, 20},
      {"four out of order", {5, 1, 3, 2}, 3},
      {"negative times", {-3, -9, -1}, -3},
      {"duplicates", {7, 7, 1, 7, 1}, 7},
      {"exactly eleven, shuffled", {110, 30, 100, 20, 90, 10, 80, 50, 70, 40, 60}, 60},
      // Only the last eleven count: the four leading outliers would move the median to 40.
      {"older headers ignored", {1, 2, 3, 4, 110, 30, 100, 20, 90, 10, 80, 50, 70, 40, 60}, 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalcMedianTimePast(WithTimes(c.times)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace dvnt::consensus
