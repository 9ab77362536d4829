// The UTXO set's cache, seen from the chain: whatever its bound, the same blocks leave the same
// store; a write of the cache that fails changes nothing and is tried again; a chain stopped before
// its cache was written out starts again where a chain that never stopped would stand; a refused
// block leaves the cache as it was; and readers see the tip's set while changes wait in memory.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "chain/blockchain.h"
#include "chain/utxo.h"
#include "coins_scenario.h"
#include "common/log_capture.h"
#include "primitives/keyed_hash.h"
#include "storage/keys.h"
#include "test_chain.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::Block;
using primitives::OutPoint;
using testing::CoinsScenario;
using testing::CoinsScenarioBlocks;
using testing::TestChain;

// With the scenario's blocks, a cache of this many bytes is written out every block or two.
constexpr size_t kSmallCache = 4096;
constexpr size_t kDefaultCache = UTXOSet::kDefaultCacheBytes;

using Store = testing::StoreEntries;
using testing::StoreDiff;
using testing::WholeStore;

std::string Message(const Status& st) { return st ? "ok" : st.error().message(); }

// The entries under the prefixes that hold the UTXO set and where it stands.
Store CoinsState(storage::DB& db) {
  Store out;
  for (std::string_view prefix : {"u/", "bu/", "ur/", "utxotip", "tip", "h/"}) {
    (void)db.ForEachWithPrefix(AsBytes(prefix), [&](ByteView k, ByteView v) -> Status {
      out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
      return {};
    });
  }
  return out;
}

using Lookups = std::vector<std::optional<UTXO>>;

// What the set answers for every outpoint the scenario touches.
Lookups LookUp(const UTXOSet& set) {
  Lookups out;
  for (const OutPoint& at : CoinsScenarioBlocks().outpoints) out.push_back(set.Get(at));
  return out;
}

// The outpoints whose answers differ (at most a few), or "" when none does.
std::string LookupDiff(const Lookups& want, const Lookups& got) {
  const auto& outpoints = CoinsScenarioBlocks().outpoints;
  std::string out;
  int shown = 0;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    if (want[i] != got[i] && shown++ < 8) {
      out += util::ToHex(outpoints[i].TxID) + ":" + std::to_string(outpoints[i].Index) + " " +
             (want[i] ? "live" : "absent") + " → " + (got[i] ? "live" : "absent") + "\n";
    }
  }
  if (want.size() != got.size()) out += "sizes differ\n";
  return out;
}

auto CacheState(const UTXOSet::Stats& s) {
  return std::tuple(s.entries, s.memoryBytes, s.flushes, s.boundBytes);
}

Hash StoredUTXOTip(storage::DB& db) {
  auto value = db.Get(storage::keys::UTXOTip());
  EXPECT_TRUE(value && value->size() == 32);
  return value && value->size() == 32 ? ToArray<32>(value->data()) : Hash{};
}

// Feeds the scenario's blocks [from, to) and expects its answers.
void Feed(TestChain& tc, size_t from, size_t to) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  for (size_t i = from; i < to; ++i) {
    ASSERT_EQ(Message(tc.chain().ProcessBlock(s.blocks[i])), s.answers[i]) << "block " << i;
  }
}

// The store of a chain with no cache that was fed every block of the scenario and stopped.
const Store& ReferenceStore() {
  static const Store store = [] {
    TestChain ref(TestnetParams(), nullptr, 0);
    Feed(ref, 0, CoinsScenarioBlocks().blocks.size());
    ref.Stop();
    return WholeStore(ref.db());
  }();
  return store;
}

// The "u/" entries of the scenario's final main chain, computed here from its blocks alone.
Store ExpectedUTXOEntries() {
  const CoinsScenario& s = CoinsScenarioBlocks();
  std::unordered_map<Hash, const Block*, primitives::TxIDHasher> byHash;
  for (const Block& b : s.blocks) byHash[b.Header.Hash()] = &b;
  std::vector<const Block*> main;
  for (Hash at = s.tip; byHash.contains(at); at = byHash[at]->Header.PreviousHash) {
    main.insert(main.begin(), byHash[at]);
  }
  const Block genesis = GenesisBlock(TestnetParams());
  main.insert(main.begin(), &genesis);
  Store entries;
  for (const Block* b : main) {
    for (const auto& tx : b->Txs) {
      if (!tx->IsCoinbase()) {
        for (const auto& in : tx->Inputs) {
          const OutPoint& at = in.PreviousOutput;
          EXPECT_EQ(entries.erase(storage::keys::UTXO(at.TxID, at.Index)), 1u);
        }
      }
      for (uint32_t k = 0; k < tx->Outputs.size(); ++k) {
        const auto& output = tx->Outputs[k];
        const UTXO u{tx->TxID(),      k, output.Value, output.ScriptPubKey, b->Header.Height,
                     tx->IsCoinbase()};
        entries[storage::keys::UTXO(u.TxID, k)] = u.Serialize();
      }
    }
  }
  return entries;
}

Store WithPrefix(const Store& store, std::string_view prefix) {
  Store out;
  for (const auto& [key, value] : store) {
    if (std::string_view(reinterpret_cast<const char*>(key.data()), key.size())
            .starts_with(prefix)) {
      out.emplace(key, value);
    }
  }
  return out;
}

// A store whose batches that write the cache out (those that carry "utxotip") fail while armed,
// while the batches of blocks go through; and whose key set as unreadable cannot be read.
class FailingFlushDB final : public storage::DB {
 public:
  explicit FailingFlushDB(std::unique_ptr<storage::DB> base) : base_(std::move(base)) {}
  bool armed = false;
  std::optional<Bytes> unreadable;

  Status Close() override { return base_->Close(); }
  Status Delete(ByteView key) override { return base_->Delete(key); }
  Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) override {
    return base_->ForEachWithPrefix(prefix, fn);
  }
  Result<Bytes> Get(ByteView key) override {
    if (unreadable && std::ranges::equal(*unreadable, key)) {
      return Fail(Error("injected read failure"));
    }
    return base_->Get(key);
  }
  Result<bool> Has(ByteView key) override { return base_->Has(key); }
  Status Put(ByteView key, ByteView value) override { return base_->Put(key, value); }
  Status WriteBatch(const std::vector<storage::batchOp>& ops) override {
    const Bytes tip = storage::keys::UTXOTip();
    if (armed &&
        std::any_of(ops.begin(), ops.end(), [&](const auto& op) { return op.key == tip; })) {
      return Fail(Error("injected write failure"));
    }
    return base_->WriteBatch(ops);
  }

 private:
  std::unique_ptr<storage::DB> base_;
};

std::unique_ptr<storage::DB> WrapFailing(std::unique_ptr<storage::DB> base) {
  return std::make_unique<FailingFlushDB>(std::move(base));
}

FailingFlushDB& Failing(TestChain& tc) { return dynamic_cast<FailingFlushDB&>(tc.db()); }

TEST(CoinsCacheTest, SameBlocksLeaveTheSameStoreWhateverTheBound) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  const size_t bounds[] = {0, kSmallCache, kDefaultCache};
  std::vector<std::unique_ptr<TestChain>> chains;
  for (size_t bound : bounds) {
    chains.push_back(std::make_unique<TestChain>(TestnetParams(), nullptr, bound));
  }
  TestChain& uncached = *chains[0];
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    for (auto& tc : chains) {
      ASSERT_EQ(Message(tc->chain().ProcessBlock(s.blocks[i])), s.answers[i]);
    }
    // Without a cache every change is written at once, with the block it reflects.
    EXPECT_EQ(uncached.chain().utxoSet().GetStats().entries, 0u);
    EXPECT_EQ(StoredUTXOTip(uncached.db()), uncached.chain().BestHash());
    // A bounded cache is written out (and emptied) whenever a block takes it past its bound, so
    // after each block it is within the bound, however much that block changed.
    const auto small = chains[1]->chain().utxoSet().GetStats();
    EXPECT_LE(small.memoryBytes, kSmallCache);
    const Lookups want = LookUp(uncached.chain().utxoSet());
    for (size_t c = 1; c < chains.size(); ++c) {
      EXPECT_EQ(LookupDiff(want, LookUp(chains[c]->chain().utxoSet())), "")
          << "bound " << bounds[c];
    }
  }
  // The bounds did what the comparison needs: the small cache was written out now and then, the
  // default one never.
  const uint64_t small_flushes = chains[1]->chain().utxoSet().GetStats().flushes;
  EXPECT_GT(small_flushes, 10u);
  EXPECT_LT(small_flushes, s.blocks.size());
  EXPECT_EQ(chains[2]->chain().utxoSet().GetStats().flushes, 0u);

  for (auto& tc : chains) tc->Stop();
  const Store want = WholeStore(uncached.db());
  for (size_t c = 1; c < chains.size(); ++c) {
    EXPECT_EQ(StoreDiff(want, WholeStore(chains[c]->db())), "") << "bound " << bounds[c];
  }
  // And that store is the right one: the outputs of the final main chain, undo data for its
  // blocks alone, nothing waiting for removal, the entries standing at the tip.
  EXPECT_EQ(StoreDiff(ExpectedUTXOEntries(), WithPrefix(want, "u/")), "");
  EXPECT_TRUE(WithPrefix(want, "ur/").empty());
  EXPECT_EQ(StoredUTXOTip(uncached.db()), s.tip);
  for (const Block& b : s.blocks) {
    auto at = uncached.db().Get(storage::keys::Height(b.Header.Height)).value();
    const Hash hash = b.Header.Hash();
    EXPECT_EQ(want.contains(storage::keys::Undo(hash)), ToArray<32>(at.data()) == hash);
  }
}

TEST(CoinsCacheTest, FailedWriteChangesNothingAndIsTriedAgain) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  const size_t armedAt = s.firstSpends + 8;
  struct Case {
    size_t bound;
    bool retriedByNextBlock;  // else by Flush
  } cases[] = {{kSmallCache, true}, {kDefaultCache, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("bound " + std::to_string(c.bound));
    TestChain ref(TestnetParams(), nullptr, 0);
    TestChain tc(TestnetParams(), WrapFailing, c.bound);
    Feed(ref, 0, armedAt + 3);
    Feed(tc, 0, armedAt);
    const auto flushes = tc.chain().utxoSet().GetStats().flushes;
    const Hash stored_tip = StoredUTXOTip(tc.db());

    // Blocks are connected even though writing the cache out fails (the small cache tries it
    // every block or two).
    testing::LogCapture log;
    Failing(tc).armed = true;
    Feed(tc, armedAt, armedAt + 3);
    EXPECT_EQ(tc.chain().BestHash(), s.blocks[armedAt + 2].Header.Hash());
    EXPECT_EQ(StoredUTXOTip(tc.db()), stored_tip);
    EXPECT_EQ(tc.chain().utxoSet().GetStats().flushes, flushes);
    EXPECT_EQ(LookupDiff(LookUp(ref.chain().utxoSet()), LookUp(tc.chain().utxoSet())), "");
    EXPECT_EQ(log.Count("[chain] write UTXO cache: injected write failure") > 0,
              c.retriedByNextBlock);

    const Store store = WholeStore(tc.db());
    const auto stats = tc.chain().utxoSet().GetStats();
    const Lookups lookups = LookUp(tc.chain().utxoSet());
    EXPECT_EQ(Message(tc.chain().Flush()), "write UTXO cache: injected write failure");
    EXPECT_EQ(StoreDiff(store, WholeStore(tc.db())), "");
    const auto after = tc.chain().utxoSet().GetStats();
    EXPECT_EQ(CacheState(after), CacheState(stats));
    EXPECT_EQ(std::tie(after.hits, after.misses), std::tie(stats.hits, stats.misses));
    EXPECT_EQ(LookupDiff(lookups, LookUp(tc.chain().utxoSet())), "");

    Failing(tc).armed = false;
    if (c.retriedByNextBlock) {
      Feed(ref, armedAt + 3, armedAt + 4);
      Feed(tc, armedAt + 3, armedAt + 4);
      EXPECT_GT(tc.chain().utxoSet().GetStats().flushes, flushes);
      EXPECT_NE(StoredUTXOTip(tc.db()), stored_tip);
    }
    ASSERT_EQ(Message(tc.chain().Flush()), "ok");
    EXPECT_EQ(StoredUTXOTip(tc.db()), tc.chain().BestHash());
    EXPECT_EQ(LookupDiff(LookUp(ref.chain().utxoSet()), LookUp(tc.chain().utxoSet())), "");
    EXPECT_EQ(StoreDiff(WholeStore(ref.db()), WholeStore(tc.db())), "");
  }
}

// The entries are written out two blocks deep on the branch the deeper fork abandons; every later
// write fails, the chain's last one at its stop included. A new chain on that store brings the
// entries back along that branch and forward along the winning one, whatever its cache bound.
TEST(CoinsCacheTest, StartAfterFailedWritesReachesTheSameStore) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  const Store& reference = ReferenceStore();
  for (size_t bound : {size_t{0}, kSmallCache, kDefaultCache}) {
    SCOPED_TRACE("bound at the start " + std::to_string(bound));
    TestChain tc(TestnetParams(), WrapFailing, kSmallCache);
    Feed(tc, 0, s.abandonedSecond + 1);
    ASSERT_EQ(Message(tc.chain().Flush()), "ok");
    const Hash stored = s.blocks[s.abandonedSecond].Header.Hash();
    ASSERT_EQ(StoredUTXOTip(tc.db()), stored);
    Failing(tc).armed = true;
    {
      testing::LogCapture log;
      Feed(tc, s.abandonedSecond + 1, s.blocks.size());
      EXPECT_GT(log.CountContaining("write UTXO cache: injected write failure"), 0u);
      const size_t before = log.Lines().size();
      tc.Stop();
      EXPECT_EQ(log.Lines().size(), before + 1);
      EXPECT_EQ(log.Count("[chain] write the UTXO cache at close: write UTXO cache: injected "
                          "write failure"),
                1u);
    }
    ASSERT_EQ(StoredUTXOTip(tc.db()), stored);

    // A start that fails to bring the entries back leaves the store as it was, to be tried
    // again: whether the undo data of the branch cannot be read or the entries cannot be written.
    const Store before = WholeStore(tc.db());
    const Bytes undo = storage::keys::Undo(s.blocks[s.abandonedSecond - 1].Header.Hash());
    for (bool armed : {false, true}) {
      SCOPED_TRACE(armed ? "writes fail" : "undo data unreadable");
      Failing(tc).armed = armed;
      Failing(tc).unreadable.reset();
      if (!armed) Failing(tc).unreadable = undo;
      testing::LogCapture quiet;
      auto failed = tc.Reopen(bound);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().message().rfind("bring the UTXO set to the tip: ", 0), 0u)
          << failed.error().message();
      EXPECT_EQ(StoreDiff(before, WholeStore(tc.db())), "");
    }

    Failing(tc).armed = false;
    ASSERT_EQ(Message(tc.Reopen(bound)), "ok");
    EXPECT_EQ(tc.chain().BestHash(), s.tip);
    EXPECT_EQ(StoredUTXOTip(tc.db()), s.tip);
    ASSERT_EQ(Message(tc.chain().Flush()), "ok");
    EXPECT_EQ(StoreDiff(reference, WholeStore(tc.db())), "");
  }
}

// A miner's output of the scenario's blocks [from, to) that pred accepts, as a coin.
std::optional<testing::Coin> FindCoin(TestChain& tc, size_t from, size_t to,
                                      const std::function<bool(const OutPoint&)>& pred) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  for (size_t i = to; i-- > from;) {
    for (const auto& tx : s.blocks[i].Txs) {
      if (tx->IsCoinbase()) continue;
      for (uint32_t k = 0; k < tx->Outputs.size(); ++k) {
        const OutPoint at{tx->TxID(), k};
        if (tx->Outputs[k].ScriptPubKey == tc.minerScript() && pred(at)) {
          return testing::Coin{at, tx->Outputs[k]};
        }
      }
    }
  }
  return std::nullopt;
}

bool Stored(TestChain& tc, const OutPoint& at) {
  return tc.db().Has(storage::keys::UTXO(at.TxID, at.Index)).value_or(false);
}

// Each refused block, whatever the rule it breaks and however far block acceptance got with it,
// leaves the cache, the entries and the tip exactly as they were.
TEST(CoinsCacheTest, RefusedBlocksLeaveTheCacheAsItWas) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  TestChain ref(TestnetParams(), nullptr, 0);
  TestChain tc;
  const size_t written = s.siblingWins + 2;  // the last block before the cache is written out
  const size_t last = s.siblingWins + 6;     // the last block fed before the refusals
  for (TestChain* c : {&ref, &tc}) Feed(*c, 0, written + 1);
  ASSERT_EQ(Message(tc.chain().Flush()), "ok");
  for (TestChain* c : {&ref, &tc}) Feed(*c, written + 1, last + 1);
  const UTXOSet& set = tc.chain().utxoSet();
  ASSERT_GT(set.GetStats().entries, 0u);

  auto live = [&](const OutPoint& at) { return set.Get(at).has_value(); };
  auto fresh = FindCoin(tc, written + 1, last + 1,
                        [&](const OutPoint& at) { return live(at) && !Stored(tc, at); });
  auto stored =
      FindCoin(tc, 0, written + 1, [&](const OutPoint& at) { return live(at) && Stored(tc, at); });
  auto spent =
      FindCoin(tc, 0, written + 1, [&](const OutPoint& at) { return !live(at) && Stored(tc, at); });
  ASSERT_TRUE(fresh && stored && spent);
  const Block* unflushed_coinbase = nullptr;
  for (size_t i = written + 1; i <= last; ++i) {
    const OutPoint at = TestChain::CoinbaseCoin(s.blocks[i]).outPoint;
    if (live(at) && !Stored(tc, at)) unflushed_coinbase = &s.blocks[i];
  }
  ASSERT_NE(unflushed_coinbase, nullptr);

  const Bytes miner = tc.minerScript();
  auto pay = [&](const testing::Coin& c, int64_t fee, std::optional<uint32_t> net = std::nullopt) {
    return tc.Spend({c}, {{c.output.Value - fee, miner}}, 1, net);
  };
  const auto first = pay(*fresh, 1000);
  const testing::Coin first_out{{first->TxID(), 0}, first->Outputs[0]};
  // A branch from two blocks below the tip: a tie, then a block with a bad signature that makes
  // it the heavier branch, so that the chain reverts its two blocks before finding the fault.
  const primitives::BlockHeader base = s.blocks[last - 2].Header;
  const Block side1 = tc.BuildBlock({}, &base);
  const Block side2 = tc.BuildBlock({}, &side1.Header);
  const Block side3 = tc.BuildBlock({pay(*stored, 1000, 0x12345678)}, &side2.Header);
  struct Case {
    const char* name;
    Block block;
    const char* reason;  // a part of the refusal
  } cases[] = {
      {"bad signature", tc.BuildBlock({pay(*fresh, 1000, 0x12345678)}), "input 0 script failure"},
      {"spends an output spent since the last write", tc.BuildBlock({pay(*spent, 1000)}),
       "references non-existent UTXO"},
      {"spends an output of its own block", tc.BuildBlock({first, pay(first_out, 1000)}),
       "references non-existent UTXO"},
      {"double spend", tc.BuildBlock({pay(*stored, 1000), pay(*stored, 2000)}),
       "double-spends output within block"},
      // Every transaction of a block whose coinbase outputs are in memory only, so that the
      // witness commitment, and with it the coinbase, stays the same.
      {"repeats a coinbase whose outputs are in memory only",
       tc.BuildBlock({}, nullptr, [&](Block& b) { b.Txs = unflushed_coinbase->Txs; }),
       "already exists unspent"},
      {"side branch, behind", side1, "deeper fork stored: "},
      {"side branch, level", side2, "deeper fork stored: "},
      {"side branch, ahead with a bad block", side3, "reorg: apply side block "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Store state = CoinsState(tc.db());
    const auto stats = set.GetStats();
    const Lookups lookups = LookUp(set);
    const Hash tip = tc.chain().BestHash();
    const std::string answer = Message(tc.chain().ProcessBlock(c.block));
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    EXPECT_EQ(answer, Message(ref.chain().ProcessBlock(c.block)));
    EXPECT_EQ(CacheState(set.GetStats()), CacheState(stats));
    EXPECT_EQ(LookupDiff(lookups, LookUp(set)), "");
    EXPECT_EQ(StoreDiff(state, CoinsState(tc.db())), "");
    EXPECT_EQ(tc.chain().BestHash(), tip);
  }

  // The chain goes on as one that never saw them.
  for (TestChain* c : {&ref, &tc}) Feed(*c, last + 1, s.blocks.size());
  ASSERT_EQ(Message(tc.chain().Flush()), "ok");
  EXPECT_EQ(StoreDiff(WholeStore(ref.db()), WholeStore(tc.db())), "");
}

// X1 is reverted by one reorganisation and connected again by the next, whose commit outgrows the
// cache and writes it out first. That write must not delete X1's undo data, which its block
// records hold again: the last reorganisation reverts X1 with it. Whatever the bound, a write that
// fails there, or a stop and start after it, the chain ends on the heavier branch with the store
// of a chain without a cache.
TEST(CoinsCacheTest, ReorganisationBackAndForthAcrossAWriteKeepsTheUndoData) {
  const testing::BackAndForthScenario& s = testing::BackAndForthBlocks();
  struct Case {
    size_t bound;
    bool writesFailAtTakeBack;
    bool restartAfterTakeBack;
    // The cache is written out within the commit of X3 (and once more after it).
    bool writesWithinTakeBack;
  } cases[] = {
      {0, false, false, false},
      {kSmallCache, false, false, false},
      {testing::kBackAndForthCache, false, false, true},
      {testing::kBackAndForthCache, true, false, false},
      {testing::kBackAndForthCache, false, true, true},
      {kDefaultCache, false, false, false},
  };
  auto feed = [&](TestChain& tc, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      ASSERT_EQ(Message(tc.chain().ProcessBlock(s.blocks[i])), s.answers[i]) << "block " << i;
    }
  };
  TestChain ref(TestnetParams(), nullptr, 0);
  feed(ref, 0, s.blocks.size());
  ASSERT_EQ(ref.chain().BestHash(), s.tip);
  ref.Stop();
  const Store want = WholeStore(ref.db());
  ASSERT_FALSE(want.contains(storage::keys::Undo(s.x1)));
  ASSERT_TRUE(WithPrefix(want, "ur/").empty());

  for (const Case& c : cases) {
    SCOPED_TRACE("bound " + std::to_string(c.bound) + (c.writesFailAtTakeBack ? ", failing" : "") +
                 (c.restartAfterTakeBack ? ", restarted" : ""));
    TestChain tc(TestnetParams(), WrapFailing, c.bound);
    feed(tc, 0, s.takesBack);
    const auto flushes = tc.chain().utxoSet().GetStats().flushes;
    Failing(tc).armed = c.writesFailAtTakeBack;
    feed(tc, s.takesBack, s.takesBack + 1);
    Failing(tc).armed = false;
    if (c.writesWithinTakeBack) {
      EXPECT_EQ(tc.chain().utxoSet().GetStats().flushes, flushes + 2);
    }
    // X1 is on the main chain again: its undo data is stored and waits for no removal.
    EXPECT_TRUE(tc.db().Has(storage::keys::Undo(s.x1)).value_or(false));
    EXPECT_FALSE(tc.db().Has(storage::keys::UndoRemoval(s.x1)).value_or(true));
    EXPECT_FALSE(tc.chain().utxoSet().UndoRemovalPending(s.x1));
    if (c.restartAfterTakeBack) {
      ASSERT_EQ(Message(tc.Reopen(c.bound)), "ok");
    }
    feed(tc, s.takesBack + 1, s.blocks.size());
    EXPECT_EQ(tc.chain().BestHash(), s.tip);
    tc.Stop();
    EXPECT_EQ(StoreDiff(want, WholeStore(tc.db())), "");
  }
}

TEST(CoinsCacheTest, ReadersSeeTheTipsSetWhileChangesWait) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  TestChain uncached(TestnetParams(), nullptr, 0);
  TestChain cached;
  const UTXOSet& want = uncached.chain().utxoSet();
  const UTXOSet& got = cached.chain().utxoSet();
  auto same_scans = [&] {
    for (const Hash20& payee : s.payees) {
      EXPECT_EQ(got.GetUTXOsByAddress(payee).value(), want.GetUTXOsByAddress(payee).value());
      EXPECT_EQ(got.Balance(payee), want.Balance(payee));
    }
  };
  std::optional<Snapshot> early;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    for (TestChain* c : {&uncached, &cached}) Feed(*c, i, i + 1);
    same_scans();
    if (i == s.siblingWins || i == s.forkWins) {
      ASSERT_GT(got.GetStats().entries, 0u);
      auto built = cached.chain().BuildSnapshot();
      ASSERT_TRUE(built.has_value()) << built.error().message();
      EXPECT_EQ(*built, uncached.chain().BuildSnapshot().value());
      if (!early) early = *built;
    }
  }

  // A snapshot loaded while changes wait in memory: some of its outputs have been spent since,
  // in memory only. Loaded, every one of them is there, in both chains alike.
  ASSERT_GT(got.GetStats().entries, 0u);
  ASSERT_TRUE(std::any_of(early->UTXOs.begin(), early->UTXOs.end(), [&](const UTXO& u) {
    const OutPoint at{u.TxID, u.Index};
    return !got.Get(at) && Stored(cached, at);
  }));
  for (TestChain* c : {&uncached, &cached}) {
    ASSERT_EQ(c->chain().LoadSnapshot(*early).value(), early->UTXOs.size());
  }
  for (const UTXO& u : early->UTXOs) EXPECT_EQ(got.Get({u.TxID, u.Index}), u);
  EXPECT_EQ(LookupDiff(LookUp(want), LookUp(got)), "");
  same_scans();
  EXPECT_EQ(cached.chain().BuildSnapshot().value(), uncached.chain().BuildSnapshot().value());
  for (TestChain* c : {&uncached, &cached}) c->Stop();
  EXPECT_EQ(StoreDiff(WholeStore(uncached.db()), WholeStore(cached.db())), "");
}

}  // namespace
}  // namespace dvnt::chain
