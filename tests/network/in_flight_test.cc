// Requests of announced items: one announcer at a time, the next only when the first is late or
// gone, bounded.
#include "network/in_flight.h"

#include <gtest/gtest.h>

namespace dvnt::network {
namespace {

using namespace std::chrono_literals;

struct FakePeer {
  bool alive = true;
};
using Flight = InFlight<FakePeer>;
using Clock = Flight::Clock;

Flight Make(size_t capacity = 100) {
  return Flight(capacity, 1500ms, 2000ms, [](const FakePeer& p) { return p.alive; });
}

const InvVect kBlock{kInvTypeBlock, Hash{1}};
const InvVect kTx{kInvTypeTx, Hash{2}};
const auto kNothingHad = [](const InvVect&) { return false; };

TEST(InFlightTest, LaterAnnouncersWaitForTheFirstToBeLate) {
  for (const auto& [item, retry] : {std::pair{kBlock, 1500ms}, std::pair{kTx, 2000ms}}) {
    Flight f = Make();
    auto a = std::make_shared<FakePeer>(), b = std::make_shared<FakePeer>(),
         c = std::make_shared<FakePeer>();
    const auto t0 = Clock::now();
    EXPECT_TRUE(f.ShouldAsk(item, a, t0));
    EXPECT_FALSE(f.ShouldAsk(item, a, t0 + 10ms));  // the same peer again
    EXPECT_FALSE(f.ShouldAsk(item, b, t0 + 10ms));
    EXPECT_FALSE(f.ShouldAsk(item, c, t0 + 20ms));
    EXPECT_TRUE(f.Due(t0 + retry - 1ms, kNothingHad).empty());

    // a is late: b, the next announcer, is asked; then c once b is late too.
    auto due = f.Due(t0 + retry, kNothingHad);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, b);
    EXPECT_EQ(due[0].second, item);
    due = f.Due(t0 + 2 * retry, kNothingHad);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, c);
    // Nobody is left to ask: the item is forgotten, and a new announcer is asked at once.
    EXPECT_TRUE(f.Due(t0 + 3 * retry, kNothingHad).empty());
    EXPECT_EQ(f.Size(), 0u);
    EXPECT_TRUE(f.ShouldAsk(item, b, t0 + 3 * retry));
  }
}

TEST(InFlightTest, GoneSourcesAreSkippedAndHadItemsForgotten) {
  Flight f = Make();
  auto a = std::make_shared<FakePeer>(), b = std::make_shared<FakePeer>(),
       c = std::make_shared<FakePeer>();
  const auto t0 = Clock::now();
  ASSERT_TRUE(f.ShouldAsk(kBlock, a, t0));
  ASSERT_FALSE(f.ShouldAsk(kBlock, b, t0));
  ASSERT_FALSE(f.ShouldAsk(kBlock, c, t0));
  // The asked peer leaves: its time counts as up, and the gone b is passed over for c.
  a->alive = false;
  b.reset();
  auto due = f.Due(t0 + 1ms, kNothingHad);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, c);
  // A new announcer while the asked peer is gone is asked at once.
  c->alive = false;
  auto d = std::make_shared<FakePeer>();
  EXPECT_TRUE(f.ShouldAsk(kBlock, d, t0 + 2ms));

  ASSERT_TRUE(f.ShouldAsk(kTx, d, t0));
  ASSERT_FALSE(f.ShouldAsk(kTx, std::make_shared<FakePeer>(), t0));
  EXPECT_TRUE(f.Due(t0 + 1h, [](const InvVect&) { return true; }).empty());
  EXPECT_EQ(f.Size(), 0u);
}

TEST(InFlightTest, BeyondTheBoundItemsAreAskedUntracked) {
  Flight f = Make(/*capacity=*/2);
  auto a = std::make_shared<FakePeer>(), b = std::make_shared<FakePeer>();
  const auto t0 = Clock::now();
  for (uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(f.ShouldAsk({kInvTypeTx, Hash{i}}, a, t0));
  EXPECT_EQ(f.Size(), 2u);
  EXPECT_FALSE(f.ShouldAsk({kInvTypeTx, Hash{0}}, b, t0));
  EXPECT_TRUE(f.ShouldAsk({kInvTypeTx, Hash{3}}, b, t0));

  // Sources per item are bounded too: past the bound, later announcers are not remembered.
  Flight g = Make();
  std::vector<std::shared_ptr<FakePeer>> peers;
  for (size_t i = 0; i < Flight::kMaxSources + 3; ++i) {
    peers.push_back(std::make_shared<FakePeer>());
    EXPECT_EQ(g.ShouldAsk(kBlock, peers.back(), t0), i == 0);
  }
  size_t asked = 0;
  for (int round = 1; round < 20; ++round) asked += g.Due(t0 + round * 2s, kNothingHad).size();
  EXPECT_EQ(asked, Flight::kMaxSources);
  // An item that arrived is forgotten at once.
  ASSERT_TRUE(g.ShouldAsk(kTx, a, t0));
  g.Done(kTx.Hash);
  EXPECT_TRUE(g.ShouldAsk(kTx, b, t0));
}

}  // namespace
}  // namespace dvnt::network
