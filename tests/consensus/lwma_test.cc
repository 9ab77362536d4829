#include "consensus/lwma.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "consensus/compact.h"

namespace dvnt::consensus {
namespace {

using primitives::BlockHeader;

constexpr int64_t T = 120;
constexpr uint32_t kLimit = 0x207fffff;
constexpr uint32_t kBits = 0x1d00ffff;

// A window of solve_times.size() + 1 headers, all carrying bits, each one solve time after the
// previous one.
std::vector<BlockHeader> Window(const std::vector<int64_t>& solve_times, uint32_t bits = kBits) {
  std::vector<BlockHeader> headers(1);
  headers[0].Timestamp = 1'700'000'000;
  headers[0].Bits = bits;
  for (int64_t st : solve_times) {
    BlockHeader h = headers.back();
    h.Height++;
    h.Timestamp += st;
    headers.push_back(h);
  }
  return headers;
}

std::vector<int64_t> Constant(int64_t st) { return std::vector<int64_t>(60, st); }

TEST(LWMATest, ShortWindowOrBadSpacingGivesLimit) {
  EXPECT_EQ(NextRequiredBitsLWMA({}, T, kLimit), kLimit);
  // 60 headers carry only 59 solve times, however hard they are.
  const auto sixty = Window(std::vector<int64_t>(59, 1));
  EXPECT_EQ(NextRequiredBitsLWMA(sixty, T, kLimit), kLimit);

  const auto full = Window(Constant(T));
  EXPECT_EQ(NextRequiredBitsLWMA(full, T, kLimit), kBits);
  EXPECT_EQ(NextRequiredBitsLWMA(full, 0, kLimit), kLimit);
  EXPECT_EQ(NextRequiredBitsLWMA(full, -T, kLimit), kLimit);
}

// At exactly the target spacing the weighted sum equals k and the target is kept.
TEST(LWMATest, TargetSpacingKeepsTheTarget) {
  for (uint32_t bits : {0x1d00ffffu, 0x1b0404cbu, 0x1f7fffffu, 0x03123456u, kLimit}) {
    EXPECT_EQ(NextRequiredBitsLWMA(Window(Constant(T), bits), T, kLimit), bits) << std::hex << bits;
  }
  EXPECT_EQ(NextRequiredBitsLWMA(Window(Constant(600), 0x1c0ffff0), 600, kLimit), 0x1c0ffff0u);
}

struct SolveCase {
  const char* name;
  std::vector<int64_t> solve_times;
  uint32_t want;
};

// Expected bits from the arithmetic worked by hand over 0xffff * 256^26 (0x1d00ffff) with T = 120.
TEST(LWMATest, SolveTimesScaleTheTarget) {
  auto one_at = [](size_t index, int64_t st) {
    auto v = Constant(T);
    v[index] = st;
    return v;
  };
  const SolveCase cases[] = {
      {"blocks twice as fast halve the target", Constant(T / 2), 0x1c7fff80},
      {"blocks twice as slow double it", Constant(2 * T), 0x1d01fffe},
      {"solve times of 6T scale by six", Constant(6 * T), 0x1d05fffa},
      {"100T counts as 6T", Constant(100 * T), 0x1d05fffa},
      {"-5T at the newest weighs 60", one_at(59, -5 * T), 0x1d00cda2},
      {"-100T counts as -5T", one_at(59, -100 * T), 0x1d00cda2},
      {"a slow newest block eases more", one_at(59, 6 * T), 0x1d0129f6},
      {"than a slow oldest block", one_at(0, 6 * T), 0x1d0100b2},
      // Below a quarter of k the sum is floored: never harder than a quarter of the average.
      {"instant blocks quarter the target", Constant(0), 0x1c3fffc0},
      {"backwards blocks also stop at a quarter", Constant(-5 * T), 0x1c3fffc0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRequiredBitsLWMA(Window(c.solve_times), T, kLimit), c.want) << c.name;
  }
}

TEST(LWMATest, AveragesTheTargetsOfTheLastSixtyHeaders) {
  // Half the headers at 0x1d00ffff, half at twice that: the average is 1.5 times 0xffff * 256^26.
  auto window = Window(Constant(T));
  for (size_t i = 31; i < window.size(); ++i) window[i].Bits = 0x1d01fffe;
  EXPECT_EQ(NextRequiredBitsLWMA(window, T, kLimit), 0x1d017ffeu);

  // Headers before the last 61 do not count, and neither does the oldest one's bits.
  auto longer = Window(std::vector<int64_t>(100, T));
  for (size_t i = 0; i <= 40; ++i) longer[i].Bits = 0x1b0404cb;
  for (size_t i = 0; i < 40; ++i) longer[i].Timestamp = 7;
  EXPECT_EQ(NextRequiredBitsLWMA(longer, T, kLimit), kBits);
}

TEST(LWMATest, ResultIsCappedAtTheLimit) {
  // Slow blocks at the limit would ease past it.
  EXPECT_EQ(NextRequiredBitsLWMA(Window(Constant(6 * T), kBits), T, kBits), kBits);
  EXPECT_EQ(NextRequiredBitsLWMA(Window(Constant(6 * T), kLimit), T, kLimit), kLimit);
}

TEST(LWMATest, NonPositiveResultGivesLimit) {
  EXPECT_EQ(NextRequiredBitsLWMA(Window(Constant(T), 0), T, kLimit), kLimit);
  // Negative targets (sign bit set) average below zero.
  EXPECT_EQ(NextRequiredBitsLWMA(Window(Constant(T), 0x1d80ffff), T, kLimit), kLimit);
  // Exponent 1 with a mantissa below 65536 decodes to zero.
  EXPECT_EQ(NextRequiredBitsLWMA(Window(Constant(T), 0x01003456), T, kLimit), kLimit);
}

// Timestamps and spacing come from outside: values at the ends of the 64-bit range must clamp,
// not overflow.
TEST(LWMATest, ExtremeTimestampsAndSpacingClampExactly) {
  auto window = Window(Constant(T));
  for (size_t i = 0; i < window.size(); ++i) {
    window[i].Timestamp =
        i % 2 == 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // Odd solve times clamp to 6T, even ones to -5T: 6T * 900 - 5T * 930 = 750T.
  EXPECT_EQ(NextRequiredBitsLWMA(window, T, kLimit), 0x1c68ea9b);

  // 1830 * T and 6 * T exceed 64 bits; every solve time is far below the spacing, so the floor of
  // a quarter applies (one unit less here, as k / 4 truncates).
  EXPECT_EQ(NextRequiredBitsLWMA(Window(Constant(T)), std::numeric_limits<int64_t>::max(), kLimit),
            0x1c3fffbfu);
}

}  // namespace
}  // namespace dvnt::consensus
