/*
 * Checks the arithmetic of WireModel without sockets or sleeping: instants are computed from a
 * base time, so results do not depend on machine speed. Time turns a piece's arrival, length and
 * loss flag into a delivery time, and Split cuts reads into pieces that carry such flags. The
 * model remembers the busy wire, the latest delivery and the stream position between calls, so the
 * order of calls is part of each test and a fresh model starts each case.
 */
#include "simnet/wire_model.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace dvnt::simnet {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Arrival and expected delivery are both counted from the case's start, and each step has its own
// params, so settings can change in mid-stream.
struct Step {
  double arriveMs;
  size_t len;
  bool lost;
  LinkParams params;
  double expectMs;  // delivery time
};

struct TimingCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(WireModelTest, DeliveryTimes) {
  // At 8000 kbps a byte takes one microsecond on the wire.
  const LinkParams delay100{100, 0, 0}, bw8000{0, 8000, 0}, both{50, 8000, 0}, delay10{10, 0, 0},
      delay300{300, 0, 0}, delay0{0, 0, 0};
  // In "bandwidth then delay", 1000 bytes take 1 ms, so the first piece lands at 1 + 50 = 51; the
  // second waits for the wire and lands at 2 + 50 = 52. In the lost segment case the first lands
  // at 10 + 200 = 210, and the next, due at 11, is held to 210 to keep the order. With a 300 ms
  // delay the loss costs 600 more, giving 900.
  const TimingCase cases[] = {
      {"delay only", {{0, 100, false, delay100, 100}, {50, 100, false, delay100, 150}}},
      {"serialised behind the previous piece, idle wire starts afresh",
       {{0, 1000, false, bw8000, 1}, {0, 1000, false, bw8000, 2}, {10, 1000, false, bw8000, 11}}},
      {"bandwidth then delay", {{0, 1000, false, both, 51}, {0, 1000, false, both, 52}}},
      {"a lost segment waits 200 ms and holds what follows",
       {{0, 100, true, delay10, 210},
        {1, 100, false, delay10, 210},
        {300, 100, false, delay10, 310}}},
      {"the retransmission timeout is twice a long delay", {{0, 1, true, delay300, 900}}},
      {"a shorter delay set later does not reorder",
       {{0, 1, false, delay300, 300}, {1, 1, false, delay0, 300}, {400, 1, false, delay0, 400}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireModel wire(1);
    const Clock::time_point t0 = Clock::now();
    for (const auto& s : c.steps) {
      const auto at = wire.Time(t0 + microseconds(static_cast<int64_t>(s.arriveMs * 1000)), s.len,
                                s.lost, s.params);
      const double ms = std::chrono::duration<double, std::milli>(at - t0).count();
      // The tolerance is one microsecond, the unit in which arrivals are given.
      EXPECT_NEAR(ms, s.expectMs, 0.001);
    }
  }
}

TEST(WireModelTest, RestartForgetsTheBusyWire) {
  const LinkParams slow{0, 8, 0};  // one byte per millisecond
  WireModel wire(1);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(wire.Time(t0, 1000, false, slow), t0 + milliseconds(1000));
  // The first piece keeps the wire busy until 1000 ms. Without the restart, the byte arriving at
  // 10 ms would be delivered at 1001 instead of 11.
  wire.Restart();
  EXPECT_EQ(wire.Time(t0 + milliseconds(10), 1, false, slow), t0 + milliseconds(11));
}

TEST(WireModelTest, SplitsAtSegmentBoundariesOfTheStream) {
  WireModel wire(1);
  std::vector<WireModel::Piece> pieces;
  // A loss of 1.0 marks each segment, so the flags show which pieces open one. The second read
  // covers offsets 1000 to 2000 and is cut at 1460 into 460 and 540 bytes.
  for (size_t len : {1000, 1000, 3000}) wire.Split(len, 1.0, pieces);
  // Stream offsets 0, 1000, 1460, 2000, 2920, 4380: only pieces opening a segment carry its loss.
  const std::vector<std::pair<size_t, bool>> want = {{1000, true}, {460, false}, {540, true},
                                                     {920, false}, {1460, true}, {620, true}};
  ASSERT_EQ(pieces.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(pieces[i].len, want[i].first) << i;
    EXPECT_EQ(pieces[i].lost, want[i].second) << i;
  }
}

// The segments lost, by index, when total bytes are split in reads of the given sizes.
std::set<size_t> LostSegments(uint64_t seed, double loss, const std::vector<size_t>& reads) {
  WireModel wire(seed);
  std::vector<WireModel::Piece> pieces;
  for (size_t len : reads) wire.Split(len, loss, pieces);
  std::set<size_t> lost;
  size_t offset = 0;
  for (const auto& p : pieces) {
    // The flag sits on the piece that opens a segment, so dividing its offset gives that segment's
    // index however the reads were cut.
    if (p.lost) lost.insert(offset / kSegmentBytes);
    offset += p.len;
  }
  return lost;
}

TEST(WireModelTest, LossesDependOnSeedAndStreamPositionOnly) {
  constexpr size_t kSegments = 2000;
  const std::vector<size_t> whole = {kSegments * kSegmentBytes};
  std::vector<size_t> ragged;
  std::mt19937 rng(5);
  for (size_t left = whole[0]; left > 0;) {
    // Reads of 1 to 5000 bytes, the last one trimmed to fit, so the total equals the single whole
    // read.
    size_t n = std::min<size_t>(left, 1 + rng() % 5000);
    ragged.push_back(n);
    left -= n;
  }
  const auto a = LostSegments(42, 0.1, whole);
  EXPECT_EQ(LostSegments(42, 0.1, ragged), a);
  EXPECT_NE(LostSegments(43, 0.1, whole), a);
  // With 2000 segments at 0.1 about 200 losses are expected; the bounds are 140 and 260.
  EXPECT_GT(a.size(), kSegments * 7 / 100);
  EXPECT_LT(a.size(), kSegments * 13 / 100);
  EXPECT_TRUE(LostSegments(42, 0.0, whole).empty());
}

}  // namespace
}  // namespace dvnt::simnet
