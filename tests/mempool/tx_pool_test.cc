// The transaction pool: shape refusals, virtual size and fee rate, the replacement rule with its
// sums and evictions, confirmed blocks, removal with descendants, the queries, mining order, and
// the size bound with its evictions and refusals.
#include "mempool/tx_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mempool/pool_test_util.h"
#include "primitives/block.h"

namespace dvnt::mempool {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using primitives::Block;

// What a reader can see of the pool, for "unchanged" checks.
struct Snapshot {
  size_t count;
  uint64_t size;
  std::vector<TxRef> sorted;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Snap(const TxPool& pool) { return {pool.Count(), pool.Size(), pool.GetSorted(SIZE_MAX)}; }

std::string Refusal(const Status& s) { return s ? std::string("(admitted)") : s.error().message(); }

TxRef Mutated(const TxRef& base, auto&& change) {
  Transaction tx = *base;
  change(tx);
  return std::make_shared<const Transaction>(std::move(tx));
}

TEST(TxPoolTest, ShapeRefusalsInOrder) {
  const TxRef good = TxOfVsize({Coin(1)}, 100, 2);
  OutPoint null;
  null.Index = 0xFFFFFFFF;
  struct Case {
    const char* name;
    TxRef tx;
    int64_t fee;
    std::string want;
  };
  const Case cases[] = {
      {"null", nullptr, 0, "cannot add nil transaction"},
      {"coinbase with a further input",
       Mutated(good,
               [&](Transaction& t) {
                 t.Inputs.insert(t.Inputs.begin(), TxInput{null, {}, 0, {}});
               }),
       0, "coinbase transactions cannot be added to the mempool"},
      {"coinbase before negative fee",
       Mutated(good, [&](Transaction& t) { t.Inputs[0].PreviousOutput = null; }), -1,
       "coinbase transactions cannot be added to the mempool"},
      {"no inputs", Mutated(good, [](Transaction& t) { t.Inputs.clear(); }), 0,
       "transaction has no inputs"},
      {"no inputs before no outputs",
       Mutated(good, [](Transaction& t) { t.Inputs.clear(), t.Outputs.clear(); }), 0,
       "transaction has no inputs"},
      {"no outputs", Mutated(good, [](Transaction& t) { t.Outputs.clear(); }), -5,
       "transaction has no outputs"},
      {"negative fee before output values",
       Mutated(good, [](Transaction& t) { t.Outputs[0].Value = 0; }), -1,
       "fee must be non-negative"},
      {"zero value at index 1", Mutated(good, [](Transaction& t) { t.Outputs[1].Value = 0; }), 0,
       "transaction output has non-positive value at index 1"},
      {"first bad output wins",
       Mutated(good,
               [](Transaction& t) {
                 t.Outputs[0].Value = -1;
                 t.Outputs[1].Value = 0;
               }),
       0, "transaction output has non-positive value at index 0"},
  };
  TxPool pool;
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(pool.Add(c.tx, c.fee)), c.want) << c.name;
  }
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_EQ(pool.Size(), 0u);

  // A null outpoint after the first input is not the pool's concern.
  const TxRef later = Mutated(good, [&](Transaction& t) {
    t.Inputs.push_back(TxInput{null, {}, 0, {}});
  });
  EXPECT_TRUE(pool.Add(later, 0));
}

TEST(TxPoolTest, VirtualSizeRoundsWeightUp) {
  // fee 10100 reads as rate 101 at vsize 100 and as 100 at vsize 101.
  struct Case {
    size_t weight;
    int64_t feerate;
  };
  const Case cases[] = {{397, 101}, {400, 101}, {401, 100}, {404, 100}, {405, 99}};
  TxPool pool;
  uint32_t coin = 0;
  for (const Case& c : cases) {
    const TxRef tx = TxOfWeight({Coin(++coin)}, c.weight);
    ASSERT_TRUE(pool.Add(tx, 10100));
    EXPECT_EQ(pool.FeeOf(tx->TxID()), (FeeInfo{10100, c.feerate})) << "weight " << c.weight;
  }
  // No minimum fee: a conflict-free zero-fee transaction is admitted at rate 0.
  const TxRef free = TxOfVsize({Coin(++coin)}, 100);
  ASSERT_TRUE(pool.Add(free, 0));
  EXPECT_EQ(pool.FeeOf(free->TxID()), (FeeInfo{0, 0}));
}

TEST(TxPoolTest, DuplicateIsRefusedAndChangesNothing) {
  TxPool pool;
  const TxRef tx = TxOfVsize({Coin(1)}, 100);
  ASSERT_TRUE(pool.Add(tx, 500));
  const Snapshot before = Snap(pool);
  EXPECT_EQ(Refusal(pool.Add(tx, 900)), "transaction already in mempool");
  EXPECT_EQ(Snap(pool), before);
  EXPECT_EQ(pool.FeeOf(tx->TxID()), (FeeInfo{500, 5}));
}

// A transaction checked against a tip that has moved by the time it is pooled is refused, and the
// predicate runs under the pool's lock, after the shape checks.
TEST(TxPoolTest, AdmissionWaitsOnTheCheckStillStanding) {
  TxPool pool;
  const TxRef tx = TxOfVsize({Coin(1)}, 100);
  int asked = 0;
  auto st = pool.Add(tx, 500, [&] {
    ++asked;
    return false;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrChainMoved));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_TRUE(pool.Add(tx, 500, [] { return true; }));
  EXPECT_TRUE(pool.Has(tx->TxID()));
}

// Checked admission: a tip that moves between the check and the pooling means checking again; a
// tip that never stands still gives up after kAdmitAttempts checks; a failed check is the answer.
TEST(TxPoolTest, CheckedAdmissionChecksAgainWhileTheTipMoves) {
  const TxRef tx = TxOfVsize({Coin(1)}, 100);
  struct Case {
    int movesAfterCheck;  // checks after which the tip moves before the pool's lock is taken
    bool checkFails;
    int wantChecks;
    bool wantPooled;
  };
  for (const Case c : {Case{0, false, 1, true}, Case{2, false, 3, true},
                       Case{100, false, TxPool::kAdmitAttempts, false}, Case{0, true, 1, false}}) {
    TxPool pool;
    uint64_t version = 0;
    int checks = 0;
    auto st = pool.AddChecked(
        tx, 500, [&] { return version; },
        [&]() -> Status {
          if (++checks <= c.movesAfterCheck) ++version;
          if (c.checkFails) return Failf("script failed");
          return {};
        });
    EXPECT_EQ(checks, c.wantChecks) << c.movesAfterCheck;
    EXPECT_EQ(st.has_value(), c.wantPooled) << c.movesAfterCheck;
    EXPECT_EQ(pool.Has(tx->TxID()), c.wantPooled) << c.movesAfterCheck;
    if (!c.wantPooled) {
      EXPECT_EQ(st.error().message(), c.checkFails ? "script failed" : ErrChainMoved.message());
    }
  }
}

// A pooled transaction of fee 1000 and vsize 100 (rate 10), replaced by another spender of its
// input.
TEST(TxPoolTest, ReplacementOfOneTransaction) {
  struct Case {
    int64_t vsize;
    int64_t fee;
    std::string want;
  };
  const Case cases[] = {
      // 11 * 100 * 10 = 11000 = 1000 * 11, and 1100 >= 1000 + 100: both equalities pass.
      {100, 1100, "(admitted)"},
      {100, 1099, "RBF rejected: feerate 10 atoms/vB fails 1.1× bump over 10 atoms/vB"},
      // Rate 15 passes; the absolute fee does not. (No transaction is as light as 50 vbytes.)
      {70, 1069, "RBF rejected: fee 1069 < required 1070 (replaced 1000 + 70 vbytes bandwidth)"},
      {70, 1070, "(admitted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee);
    TxPool pool;
    const TxRef old = TxOfVsize({Coin(1)}, 100);
    ASSERT_TRUE(pool.Add(old, 1000));
    const TxRef repl = TxOfVsize({Coin(1)}, c.vsize);
    const Snapshot before = Snap(pool);
    EXPECT_EQ(Refusal(pool.Add(repl, c.fee)), c.want);
    if (c.want != "(admitted)") {
      EXPECT_EQ(Snap(pool), before);
      continue;
    }
    EXPECT_FALSE(pool.Has(old->TxID()));
    EXPECT_EQ(pool.GetSorted(10), std::vector<TxRef>{repl});
    EXPECT_EQ(pool.Size(), repl->TotalSize());
    // The outpoint now belongs to the replacement: the old one comes back only as a replacement
    // of it, judged against its fee.
    EXPECT_EQ(Refusal(pool.Add(old, 1000)).substr(0, 12), "RBF rejected");
  }
}

// A1 (fee 1000, vsize 100, spends c1) with a child K of huge fee, and A2 (fee 500, vsize 100,
// spends c2). A replacement R of vsize 150 spending c1 and c2 is judged on F = 1500 and V = 200
// (aggregate rate 7): K's fee counts for nothing, and K leaves with its parent.
TEST(TxPoolTest, ReplacementOfTwoTransactionsEvictsDescendants) {
  struct Case {
    int64_t fee;
    std::string want;
  };
  const Case cases[] = {
      // Rate 8 would pass against A2 alone.
      {1200, "RBF rejected: feerate 8 atoms/vB fails 1.1× bump over 7 atoms/vB"},
      {1649, "RBF rejected: fee 1649 < required 1650 (replaced 1500 + 150 vbytes bandwidth)"},
      {1650, "(admitted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee);
    TxPool pool;
    const TxRef a1 = TxOfVsize({Coin(1)}, 100);
    const TxRef a2 = TxOfVsize({Coin(2)}, 100);
    const TxRef k = TxOfVsize({Out(a1)}, 100);
    const TxRef grandchild = TxOfVsize({Out(k)}, 100);
    const TxRef bystander = TxOfVsize({Coin(3)}, 100);
    ASSERT_TRUE(pool.Add(a1, 1000));
    ASSERT_TRUE(pool.Add(a2, 500));
    ASSERT_TRUE(pool.Add(k, 1'000'000));
    ASSERT_TRUE(pool.Add(grandchild, 1'000'000));
    ASSERT_TRUE(pool.Add(bystander, 0));
    const Snapshot before = Snap(pool);

    const TxRef r = TxOfVsize({Coin(1), Coin(2)}, 150);
    EXPECT_EQ(Refusal(pool.Add(r, c.fee)), c.want);
    if (c.want != "(admitted)") {
      EXPECT_EQ(Snap(pool), before);
      continue;
    }
    for (const TxRef& gone : {a1, a2, k, grandchild}) EXPECT_FALSE(pool.Has(gone->TxID()));
    EXPECT_EQ(pool.GetSorted(10), (std::vector<TxRef>{r, bystander}));
    EXPECT_EQ(pool.Size(), r->TotalSize() + bystander->TotalSize());
    // K's outpoint went with K: a new spender of A1's output conflicts with nothing.
    EXPECT_TRUE(pool.Add(TxOfVsize({Out(k)}, 100), 0));
  }
}

TEST(TxPoolTest, ConflictOnSeveralInputsCountsOnce) {
  TxPool pool;
  ASSERT_TRUE(pool.Add(TxOfVsize({Coin(1), Coin(2)}, 200), 1000));
  // Against F = 1000, V = 200: rate 6 and 1200 >= 1000 + 200 pass. Counted twice (2000, 400) the
  // absolute test would need 2200.
  const TxRef r = TxOfVsize({Coin(2), Coin(1)}, 200);
  EXPECT_TRUE(pool.Add(r, 1200));
  EXPECT_EQ(pool.GetAll(), std::vector<TxRef>{r});
}

// A block takes its own pooled transactions, whose pooled children stay, and every pooled
// transaction that spends what one of its transactions spends, with its descendants.
TEST(TxPoolTest, RemoveBlockTakesItsOwnAndConflictingTransactions) {
  TxPool pool;
  const TxRef parent = TxOfVsize({Coin(1)}, 100);
  const TxRef child = TxOfVsize({Out(parent)}, 100);
  const TxRef rival = TxOfVsize({Coin(2)}, 100);  // spends what a block transaction spends
  const TxRef rivals_child = TxOfVsize({Out(rival)}, 100);
  const TxRef bystander = TxOfVsize({Coin(3)}, 100);
  for (const TxRef& tx : {parent, child, rival, rivals_child, bystander}) {
    ASSERT_TRUE(pool.Add(tx, 100));
  }

  Block unrelated;
  unrelated.Txs = {TxOfVsize({Coin(7)}, 100), TxOfVsize({Coin(8)}, 100)};
  const Snapshot before = Snap(pool);
  pool.RemoveBlock(unrelated);
  EXPECT_EQ(Snap(pool), before);

  Block block;
  block.Txs = {TxOfVsize({Coin(9)}, 100), parent, TxOfVsize({Coin(2)}, 100)};
  pool.RemoveBlock(block);
  EXPECT_FALSE(pool.Has(parent->TxID()));
  EXPECT_TRUE(pool.Has(child->TxID()));
  EXPECT_FALSE(pool.Has(rival->TxID()));
  EXPECT_FALSE(pool.Has(rivals_child->TxID()));
  EXPECT_EQ(pool.Count(), 2u);
  EXPECT_EQ(pool.Size(), child->TotalSize() + bystander->TotalSize());
  EXPECT_EQ(pool.GetSorted(10).size(), 2u);
  // The confirmed transaction's outpoint is free again; the child's still maps to the child.
  EXPECT_TRUE(pool.Add(TxOfVsize({Coin(1)}, 100), 0));
  EXPECT_EQ(Refusal(pool.Add(TxOfVsize({Out(parent)}, 100), 0)).substr(0, 12), "RBF rejected");
}

TEST(TxPoolTest, RemoveTakesDescendants) {
  TxPool pool;
  const TxRef root = TxOfVsize({Coin(1)}, 100, 2);
  const TxRef left = TxOfVsize({Out(root, 0)}, 100);
  const TxRef right = TxOfVsize({Out(root, 1)}, 100);
  const TxRef join = TxOfVsize({Out(left), Out(right)}, 200);  // reached twice
  const TxRef other = TxOfVsize({Coin(2)}, 100);
  for (const TxRef& tx : {root, left, right, join, other}) ASSERT_TRUE(pool.Add(tx, 100));

  EXPECT_EQ(pool.Remove(Coin(99).TxID), 0u);
  EXPECT_EQ(pool.Remove(left->TxID()), 2u);  // left and join
  EXPECT_TRUE(pool.Has(right->TxID()));
  EXPECT_EQ(pool.Remove(root->TxID()), 2u);
  EXPECT_EQ(pool.GetAll(), std::vector<TxRef>{other});
  EXPECT_EQ(pool.Size(), other->TotalSize());
  EXPECT_TRUE(pool.Add(TxOfVsize({Coin(1)}, 100), 0));  // root's outpoint was released
}

TEST(TxPoolTest, Queries) {
  TxPool pool;
  Transaction t = *TxOfVsize({Coin(1)}, 150, 2);
  t.Outputs[1].Value = 777;  // same length: the weight stays
  const auto tx = std::make_shared<const Transaction>(t);
  ASSERT_TRUE(pool.Add(tx, 3000));
  const TxRef absent = TxOfVsize({Coin(2)}, 100);

  EXPECT_TRUE(pool.Has(tx->TxID()));
  EXPECT_FALSE(pool.Has(absent->TxID()));
  EXPECT_EQ(pool.Get(tx->TxID()), tx);  // the caller's object, not a copy
  EXPECT_EQ(pool.Get(absent->TxID()), nullptr);
  EXPECT_EQ(pool.FeeOf(tx->TxID()), (FeeInfo{3000, 20}));
  EXPECT_EQ(pool.FeeOf(absent->TxID()), std::nullopt);

  EXPECT_EQ(pool.GetOutput(Out(tx, 1)), (TxOutput{777, Bytes{0x51}}));
  EXPECT_EQ(pool.GetOutput(Out(tx, 2)), std::nullopt);
  EXPECT_EQ(pool.GetOutput(Out(absent, 0)), std::nullopt);

  // The full serialisation, witness included.
  EXPECT_EQ(pool.Size(), tx->Serialize().size());
  EXPECT_GT(pool.Size(), tx->SerializeBase().size());
}

TEST(TxPoolTest, GetSortedIsMiningOrder) {
  struct Entry {
    int64_t vsize;
    int64_t fee;
  };
  // Rates 3, 20, 20, 0, 20, 7: ties on rate go to the smaller vsize.
  const Entry entries[] = {{100, 300}, {300, 6000}, {100, 2000},
                           {120, 0},   {200, 4000}, {150, 1050}};
  const size_t want[] = {2, 4, 1, 5, 0, 3};
  TxPool pool;
  std::vector<TxRef> txs;
  for (const Entry& e : entries) {
    txs.push_back(TxOfVsize({Coin(static_cast<uint32_t>(txs.size()))}, e.vsize));
    ASSERT_TRUE(pool.Add(txs.back(), e.fee));
  }
  std::vector<TxRef> expected;
  for (size_t i : want) expected.push_back(txs[i]);
  EXPECT_EQ(pool.GetSorted(2000), expected);
  EXPECT_EQ(pool.GetSorted(3), std::vector<TxRef>(expected.begin(), expected.begin() + 3));
  EXPECT_TRUE(pool.GetSorted(0).empty());

  // The order follows removals.
  pool.Remove(txs[4]->TxID());
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(pool.GetSorted(2000), expected);
}

// Readers run beside a writer that admits, replaces, evicts at the bound, confirms and removes (a
// target for the sanitizers); afterwards the running size and the order index match the pool.
TEST(TxPoolTest, ReadersBesideAWriter) {
  TxPool pool(200 * TxPool::EntryMemoryUsage(*TxOfVsize({Coin(0)}, 100)));
  std::atomic<bool> done{false};
  auto reader = [&] {
    while (!done.load()) {
      const auto sorted = pool.GetSorted(50);
      EXPECT_LE(sorted.size(), 50u);
      for (const auto& tx : sorted) ASSERT_NE(tx, nullptr);
      (void)pool.Size();
      (void)pool.GetOutput(Coin(1));
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  for (uint32_t i = 0; i < 400; ++i) {
    const TxRef tx = TxOfVsize({Coin(i % 250)}, 100, 2);
    (void)pool.Add(tx, 100 + 50 * i);  // replaces the previous spender of the same coin
    if (i % 7 == 0) (void)pool.Add(TxOfVsize({Out(tx, 1)}, 100), 10 * i);
    if (i % 11 == 0) pool.Remove(tx->TxID());
    if (i % 13 == 0) {
      Block block;
      block.Txs = {tx};
      pool.RemoveBlock(block);
    }
  }
  done = true;
  r1.join();
  r2.join();

  uint64_t size = 0, memory = 0;
  const auto all = pool.GetAll();
  for (const auto& tx : all) {
    size += tx->TotalSize();
    memory += TxPool::EntryMemoryUsage(*tx);
  }
  EXPECT_EQ(pool.Size(), size);
  EXPECT_EQ(pool.MemoryUsage(), memory);
  EXPECT_EQ(pool.GetSorted(SIZE_MAX).size(), all.size());
  EXPECT_LE(pool.MemoryUsage(), pool.MaxBytes());
}

// ---- The memory bound -----------------------------------------------------------------------

// Transactions of one shape (one input, one output, vsize 100) all take the same memory, so
// bounds read as counts of them.
class TxPoolBoundTest : public ::testing::Test {
 protected:
  TxRef Tx(int64_t vsize = 100) { return TxOfVsize({Coin(++coin_)}, vsize); }
  TxRef ChildOf(const TxRef& parent) { return TxOfVsize({Out(parent)}, 100); }
  static uint64_t Unit() { return Memory(TxOfVsize({Coin(0)}, 100)); }
  static uint64_t Memory(const TxRef& tx) { return TxPool::EntryMemoryUsage(*tx); }

  uint32_t coin_ = 1000;
};

TEST_F(TxPoolBoundTest, EvictsLowestFeeRateWithDescendants) {
  TxPool pool(4 * Unit());
  const TxRef low = Tx();               // rate 1
  const TxRef lowChild = ChildOf(low);  // rate 50, but goes with its parent
  const TxRef mid = Tx();               // rate 5
  const TxRef high = Tx();              // rate 20
  ASSERT_TRUE(pool.Add(low, 100));
  ASSERT_TRUE(pool.Add(lowChild, 5000));
  ASSERT_TRUE(pool.Add(mid, 500));
  ASSERT_TRUE(pool.Add(high, 2000));
  ASSERT_EQ(pool.MemoryUsage(), pool.MaxBytes());  // full, exactly: that much was admitted

  const TxRef newcomer = Tx();
  ASSERT_TRUE(pool.Add(newcomer, 1000));  // rate 10
  EXPECT_EQ(pool.GetSorted(10), (std::vector<TxRef>{high, newcomer, mid}));
  EXPECT_EQ(pool.MemoryUsage(), 3 * Unit());
  // The evicted outpoints are free again.
  EXPECT_TRUE(pool.Add(TxOfVsize({low->Inputs[0].PreviousOutput}, 100), 0));
}

TEST_F(TxPoolBoundTest, EvictsAsManyAsNeededLowestFirst) {
  TxPool pool(4 * Unit());
  const TxRef a = Tx();
  const TxRef b = Tx();
  const TxRef c = Tx();
  const TxRef d = Tx();
  ASSERT_TRUE(pool.Add(a, 300));  // rate 3
  ASSERT_TRUE(pool.Add(b, 100));  // rate 1
  ASSERT_TRUE(pool.Add(c, 200));  // rate 2
  ASSERT_TRUE(pool.Add(d, 400));  // rate 4
  const TxRef big = Tx(150);      // more than one unit, less than two
  ASSERT_GT(Memory(big), Unit());
  ASSERT_LT(Memory(big), 2 * Unit());
  ASSERT_TRUE(pool.Add(big, 1500));  // rate 10
  EXPECT_EQ(pool.GetSorted(10), (std::vector<TxRef>{big, d, a}));
}

TEST_F(TxPoolBoundTest, RefusalsLeaveThePoolUnchanged) {
  struct Case {
    const char* name;
    int64_t newcomerVsize;
    int64_t newcomerFee;
    std::string want;
  };
  // The pool: rates 4 and 12, full at two units.
  const Case cases[] = {
      {"equal to the lowest", 100, 400,
       "mempool full: feerate 4 atoms/vB not above the lowest pooled 4 atoms/vB"},
      {"below the lowest", 100, 0,
       "mempool full: feerate 0 atoms/vB not above the lowest pooled 4 atoms/vB"},
      // Needs both entries out; the first is planned, the second is not below: nothing goes.
      {"needs more than it may evict", 150, 1500,
       "mempool full: feerate 10 atoms/vB not above the lowest pooled 12 atoms/vB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxPool pool(2 * Unit());
    ASSERT_TRUE(pool.Add(Tx(), 400));
    ASSERT_TRUE(pool.Add(Tx(), 1200));
    const Snapshot before = Snap(pool);
    EXPECT_EQ(Refusal(pool.Add(Tx(c.newcomerVsize), c.newcomerFee)), c.want);
    EXPECT_EQ(Snap(pool), before);
  }

  TxPool tiny(Unit() - 1);
  const TxRef tx = Tx();
  EXPECT_EQ(Refusal(tiny.Add(tx, 1'000'000)),
            "mempool full: no room for " + std::to_string(Unit()) + " bytes within the limit of " +
                std::to_string(Unit() - 1) + " bytes");
  EXPECT_EQ(tiny.Count(), 0u);
}

TEST_F(TxPoolBoundTest, ReplacedTransactionsCountAsFreedRoom) {
  TxPool pool(3 * Unit());
  const TxRef old = Tx();
  const TxRef oldChild = ChildOf(old);
  const TxRef high = Tx();
  ASSERT_TRUE(pool.Add(old, 1000));       // rate 10
  ASSERT_TRUE(pool.Add(oldChild, 5000));  // rate 50
  ASSERT_TRUE(pool.Add(high, 5000));      // rate 50
  // A replacement larger than old, at rate 26, fits in the room of old and its child, though no
  // entry left is below its rate.
  const TxRef repl = TxOfVsize({old->Inputs[0].PreviousOutput}, 150);
  ASSERT_GT(Memory(repl), Unit());
  ASSERT_LE(Memory(repl), 2 * Unit());
  EXPECT_TRUE(pool.Add(repl, 4000));
  EXPECT_EQ(pool.GetSorted(10), (std::vector<TxRef>{high, repl}));
}

TEST_F(TxPoolBoundTest, AncestorsOfTheNewcomerAreNotEvicted) {
  TxPool pool(3 * Unit());
  const TxRef grandparent = Tx();
  const TxRef parent = ChildOf(grandparent);
  const TxRef other = Tx();
  ASSERT_TRUE(pool.Add(grandparent, 0));  // rate 0
  ASSERT_TRUE(pool.Add(parent, 100));     // rate 1
  ASSERT_TRUE(pool.Add(other, 200));      // rate 2
  const TxRef child = ChildOf(parent);
  ASSERT_TRUE(pool.Add(child, 1000));
  EXPECT_EQ(pool.GetSorted(10), (std::vector<TxRef>{child, parent, grandparent}));

  // With only its ancestors left, a newcomer has nothing to evict.
  const TxRef grandchild = ChildOf(child);
  EXPECT_EQ(Refusal(pool.Add(grandchild, 5000)),
            "mempool full: no room for " + std::to_string(Unit()) + " bytes within the limit of " +
                std::to_string(3 * Unit()) + " bytes");
  EXPECT_EQ(pool.Count(), 3u);
}

// A pool filled with transactions of empty witness items (four bytes of memory per encoded byte)
// stays within its bound in memory, and so holds far fewer encoded bytes than the bound.
TEST_F(TxPoolBoundTest, MemoryOfManyItemWitnessesStaysWithinTheBound) {
  constexpr uint64_t kMaxBytes = 4'000'000;
  constexpr size_t kItems = 100'000;
  TxPool pool(kMaxBytes);
  for (uint32_t i = 0; i < 30; ++i) {
    const TxRef tx = TxOfEmptyItems(Coin(++coin_), kItems);
    ASSERT_TRUE(pool.Add(tx, 100'000 * (i + 1))) << i;  // each at a higher rate than the last
    EXPECT_LE(pool.MemoryUsage(), kMaxBytes);
  }
  uint64_t memory = 0, offsets = 0;
  for (const TxRef& tx : pool.GetAll()) {
    memory += Memory(tx);
    offsets += 4 * tx->Inputs[0].Witness.size();
  }
  EXPECT_EQ(pool.MemoryUsage(), memory);
  EXPECT_GE(memory, offsets);  // what the items' offsets alone take is counted
  EXPECT_GT(memory, kMaxBytes - Memory(TxOfEmptyItems(Coin(0), kItems)));  // full, nearly
  EXPECT_LT(pool.Size() * 3, pool.MemoryUsage());
}

}  // namespace
}  // namespace dvnt::mempool
