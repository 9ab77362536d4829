// Requests of announced items: one announcer at a time, the next only when the first is late or
// gone, bounded.
#include "network/relay/in_flight.h"

#include <gtest/gtest.h>

namespace dvnt::network {
namespace {

using namespace std::chrono_literals;

struct FakePeer {
  bool alive = true;
  int rank = 1;
  int missed = 0;
};
using Flight = InFlight<FakePeer>;
using Clock = Flight::Clock;

Flight Make(size_t capacity = 100) {
  return Flight(
      capacity, 1500ms, 2000ms, [](const FakePeer& p) { return p.alive; },
      [](const FakePeer& p) { return p.rank; }, [](FakePeer& p) { ++p.missed; });
}

std::shared_ptr<FakePeer> Ranked(int rank) {
  auto p = std::make_shared<FakePeer>();
  p->rank = rank;
  return p;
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
  for (int round = 1; g.Size() > 0; ++round) asked += g.Due(t0 + round * 2s, kNothingHad).size();
  EXPECT_EQ(asked, Flight::kMaxSources);
  // An item that arrived is forgotten at once.
  ASSERT_TRUE(g.ShouldAsk(kTx, a, t0));
  g.Done(kTx.Hash);
  EXPECT_TRUE(g.ShouldAsk(kTx, b, t0));
}

// Announcers are asked by rank, not by arrival: one that let items time out waits behind the
// others, and the peer that let this one time out is charged for it. A best-ranked announcer of a
// block is asked at once beside an unproven first one (once per item, and not for transactions).
TEST(InFlightTest, AnnouncersAreAskedByRank) {
  Flight f = Make();
  auto silent = Ranked(1), missed_before = Ranked(3), fresh = Ranked(1), proven = Ranked(0),
       proven2 = Ranked(0);
  const auto t0 = Clock::now();
  ASSERT_TRUE(f.ShouldAsk(kBlock, silent, t0));
  EXPECT_FALSE(f.ShouldAsk(kBlock, missed_before, t0));
  EXPECT_FALSE(f.ShouldAsk(kBlock, fresh, t0));
  auto due = f.Due(t0 + 1500ms, kNothingHad);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, fresh);
  EXPECT_EQ(silent->missed, 1);

  EXPECT_TRUE(f.ShouldAsk(kBlock, proven, t0 + 1600ms));
  EXPECT_FALSE(f.ShouldAsk(kBlock, proven2, t0 + 1600ms));  // one extra copy at most
  ASSERT_TRUE(f.ShouldAsk(kTx, silent, t0));
  EXPECT_FALSE(f.ShouldAsk(kTx, proven, t0));
  // A proven first announcer is not doubled.
  const InvVect other{kInvTypeBlock, Hash{3}};
  ASSERT_TRUE(f.ShouldAsk(other, proven, t0));
  EXPECT_FALSE(f.ShouldAsk(other, proven2, t0));
}

// Past the total bound of sources, a newcomer takes the place of a worse-ranked source of its item
// or, ranking best, is kept beside them; others are not remembered.
TEST(InFlightTest, SourcesAreBoundedInTotal) {
  Flight f = Make(/*capacity=*/1);
  const auto t0 = Clock::now();
  auto first = Ranked(1);
  ASSERT_TRUE(f.ShouldAsk(kTx, first, t0));
  std::vector<std::shared_ptr<FakePeer>> keep;
  for (size_t i = 0; i < Flight::kSourcesPerItem + 4; ++i) {
    keep.push_back(Ranked(i == 0 ? 5 : 2));
    EXPECT_FALSE(f.ShouldAsk(kTx, keep.back(), t0));
  }
  EXPECT_EQ(f.Sources(), Flight::kSourcesPerItem);
  auto better = Ranked(1), best = Ranked(0);
  EXPECT_FALSE(f.ShouldAsk(kTx, better, t0));  // in the rank-5 source's place
  EXPECT_EQ(f.Sources(), Flight::kSourcesPerItem);
  EXPECT_FALSE(f.ShouldAsk(kTx, best, t0));  // beside them
  EXPECT_EQ(f.Sources(), Flight::kSourcesPerItem + 1);
  // Asked in rank order: best, better, then the rank-2 ones; the rank-5 one is gone.
  std::vector<int> ranks;
  for (int round = 1; f.Size() > 0; ++round) {
    for (auto& [peer, item] : f.Due(t0 + round * 2s, kNothingHad)) ranks.push_back(peer->rank);
  }
  std::vector<int> expected{0, 1};
  expected.resize(Flight::kSourcesPerItem + 1, 2);
  EXPECT_EQ(ranks, expected);
  EXPECT_EQ(f.Sources(), 0u);
}

// A block that has arrived and is being validated is asked of nobody, however long that takes
// and whoever announces it, until it has been handled.
TEST(InFlightTest, ArrivedItemIsAskedOfNobodyUntilHandled) {
  Flight f = Make();
  auto a = std::make_shared<FakePeer>(), b = std::make_shared<FakePeer>();
  const auto t0 = Clock::now();
  ASSERT_TRUE(f.ShouldAsk(kBlock, a, t0));
  EXPECT_FALSE(f.ShouldAsk(kBlock, b, t0));
  f.Received(kBlock.Type, kBlock.Hash);
  EXPECT_TRUE(f.Due(t0 + 1h, kNothingHad).empty());
  EXPECT_FALSE(f.ShouldAsk(kBlock, std::make_shared<FakePeer>(), t0 + 1h));
  // Unasked (it came pushed), the same.
  const InvVect pushed{kInvTypeBlock, Hash{9}};
  f.Received(pushed.Type, pushed.Hash);
  EXPECT_FALSE(f.ShouldAsk(pushed, a, t0));
  f.Done(kBlock.Hash);
  f.Done(pushed.Hash);
  EXPECT_EQ(f.Size(), 0u);
  EXPECT_EQ(f.Sources(), 0u);
  EXPECT_TRUE(f.ShouldAsk(kBlock, b, t0 + 1h));
}

}  // namespace
}  // namespace dvnt::network
