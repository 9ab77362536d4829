// The orphan pool: eviction when full (and none for a repeat), release across several parents,
// release of one orphan spending two outputs of one parent, what is not kept at all, the memory
// bound, and the random choice of the orphan evicted.
#include "mempool/orphan_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "mempool/pool_test_util.h"

namespace dvnt::mempool {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

std::vector<dvnt::Hash> Ids(const std::vector<TxRef>& txs) {
  std::vector<dvnt::Hash> ids;
  for (const auto& tx : txs) ids.push_back(tx->TxID());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// 100 orphans, each spending an output of its own parent and one of a parent they share.
class FullOrphanPoolTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kShared = 5000;

  void SetUp() override {
    for (uint32_t i = 0; i < 100; ++i) {
      orphans_.push_back(TxOfVsize({Coin(i), Coin(kShared, i)}, 200));
      pool_.Add(orphans_.back());
    }
    ASSERT_EQ(pool_.Count(), 100u);
  }

  OrphanPool pool_;
  std::vector<TxRef> orphans_;
};

TEST_F(FullOrphanPoolTest, NewOrphanEvictsExactlyOneFromEveryIndex) {
  const TxRef newcomer = TxOfVsize({Coin(200)}, 100);
  pool_.Add(newcomer);
  EXPECT_EQ(pool_.Count(), 100u);

  // The one evicted is listed under neither of its parents any more.
  size_t evicted = 0;
  std::vector<TxRef> survivors;
  for (uint32_t i = 0; i < 100; ++i) {
    const auto released = pool_.Release(Coin(i).TxID);
    if (released.empty()) {
      ++evicted;
    } else {
      EXPECT_EQ(Ids(released), Ids({orphans_[i]}));
      survivors.push_back(orphans_[i]);
    }
  }
  EXPECT_EQ(evicted, 1u);
  EXPECT_TRUE(pool_.Release(Coin(kShared).TxID).empty());  // went with their own parents
  EXPECT_EQ(pool_.Release(Coin(200).TxID), std::vector<TxRef>{newcomer});
  EXPECT_EQ(pool_.Count(), 0u);
}

TEST_F(FullOrphanPoolTest, RepeatEvictsNothing) {
  pool_.Add(orphans_[42]);
  pool_.Add(std::make_shared<const Transaction>(*orphans_[7]));  // equal copy, same txid
  pool_.Add(nullptr);
  EXPECT_EQ(pool_.Count(), 100u);
  EXPECT_EQ(Ids(pool_.Release(Coin(kShared).TxID)), Ids(orphans_));
  EXPECT_EQ(pool_.Count(), 0u);
}

TEST(OrphanPoolTest, ReleaseAcrossParents) {
  OrphanPool pool;
  const TxRef parent1 = TxOfVsize({Coin(1)}, 100, 2);
  const TxRef parent2 = TxOfVsize({Coin(2)}, 100);
  const TxRef both = TxOfVsize({Out(parent1, 0), Out(parent2, 0)}, 200);
  const TxRef twice = TxOfVsize({Out(parent1, 1), Out(parent1, 0)}, 200);  // conflicts too: kept
  const TxRef onlySecond = TxOfVsize({Out(parent2, 0)}, 100);
  for (const TxRef& tx : {both, twice, onlySecond}) pool.Add(tx);

  EXPECT_TRUE(pool.Release(Coin(99).TxID).empty());
  EXPECT_EQ(Ids(pool.Release(parent1->TxID())), Ids({both, twice}));  // each once
  EXPECT_TRUE(pool.Release(parent1->TxID()).empty());
  // both left parent2's list with its release through parent1.
  EXPECT_EQ(pool.Release(parent2->TxID()), std::vector<TxRef>{onlySecond});
  EXPECT_EQ(pool.Count(), 0u);

  // A released orphan that still lacks a parent comes back.
  pool.Add(both);
  EXPECT_EQ(pool.Release(parent2->TxID()), std::vector<TxRef>{both});
}

TEST(OrphanPoolTest, HeavyTransactionsAreNotKept) {
  OrphanPool pool(10, 1000);
  const TxRef atLimit = TxOfWeight({Coin(1)}, 1000);
  const TxRef over = TxOfWeight({Coin(1)}, 1001);
  pool.Add(over);
  EXPECT_EQ(pool.Count(), 0u);
  pool.Add(atLimit);
  EXPECT_EQ(pool.Release(Coin(1).TxID), std::vector<TxRef>{atLimit});
}

// Orphans just under the weight limit made of empty witness items take about four times their
// weight in memory; the memory bound, not the count, decides how many stay.
TEST(OrphanPoolTest, MemoryBoundHoldsForManyItemWitnesses) {
  constexpr uint64_t kMaxBytes = 6'000'000;
  OrphanPool pool(100, OrphanPool::kDefaultMaxTxWeight, kMaxBytes, /*seed=*/7);
  std::vector<TxRef> added;
  for (uint32_t i = 0; i < 12; ++i) {
    added.push_back(TxOfEmptyItems(Coin(i), 399'000));
    ASSERT_LE(added.back()->Weight(), OrphanPool::kDefaultMaxTxWeight);
    pool.Add(added.back());
    EXPECT_LE(pool.MemoryUsage(), kMaxBytes) << "after " << i + 1;
  }
  // Each costs more than a quarter of the bound, so at most three stay; the newest always does.
  EXPECT_LE(pool.Count(), 3u);
  EXPECT_GE(pool.Count(), 2u);
  uint64_t held = 0;
  for (uint32_t i = 0; i < 12; ++i) {
    const auto released = pool.Release(Coin(i).TxID);
    if (i == 11) {
      EXPECT_EQ(released, std::vector<TxRef>{added[i]});
    }
    for (const TxRef& tx : released) {
      // The offsets of the items alone take four bytes per item.
      EXPECT_GE(tx->MemoryUsage(), 4 * 399'000u);
      held += OrphanPool::EntryMemoryUsage(*tx);
    }
  }
  EXPECT_LE(held, kMaxBytes);
  EXPECT_EQ(pool.MemoryUsage(), 0u);

  // One that alone passes the bound is not kept.
  OrphanPool small(100, OrphanPool::kDefaultMaxTxWeight, 1'000'000);
  small.Add(added[0]);
  EXPECT_EQ(small.Count(), 0u);
}

// The orphan evicted from a full pool is drawn at random: over many pools of the same ten orphans,
// each is the one evicted about equally often (a table-order choice would pick the same one).
TEST(OrphanPoolTest, EvictionIsRandom) {
  constexpr size_t kCap = 10;
  constexpr int kTrials = 1000;
  std::vector<TxRef> orphans;
  for (uint32_t i = 0; i < kCap; ++i) orphans.push_back(TxOfVsize({Coin(i)}, 100));
  const TxRef newcomer = TxOfVsize({Coin(99)}, 100);
  std::array<int, kCap> evicted{};
  for (int trial = 0; trial < kTrials; ++trial) {
    OrphanPool pool(kCap, OrphanPool::kDefaultMaxTxWeight, OrphanPool::kDefaultMaxBytes,
                    static_cast<uint64_t>(trial));
    for (const TxRef& tx : orphans) pool.Add(tx);
    pool.Add(newcomer);
    ASSERT_EQ(pool.Count(), kCap);
    ASSERT_EQ(pool.Release(Coin(99).TxID), std::vector<TxRef>{newcomer});
    for (uint32_t i = 0; i < kCap; ++i) {
      if (pool.Release(Coin(i).TxID).empty()) ++evicted[i];
    }
  }
  int total = 0;
  for (size_t i = 0; i < kCap; ++i) {
    total += evicted[i];
    // Expected 100 each; the standard deviation is about 9.5.
    EXPECT_GT(evicted[i], 50) << "orphan " << i;
    EXPECT_LT(evicted[i], 150) << "orphan " << i;
  }
  EXPECT_EQ(total, kTrials);
}

}  // namespace
}  // namespace dvnt::mempool
