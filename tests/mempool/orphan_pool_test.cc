// The orphan pool: eviction when full (and none for a repeat), release across several parents,
// release of one orphan spending two outputs of one parent, and what is not kept at all.
#include "mempool/orphan_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace dvnt::mempool
