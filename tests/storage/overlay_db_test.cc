/*
 * Checks that OverlayDB keeps writes to itself until Commit hands them to the base store, while
 * reads through it already show them. MemoryDB serves as the base: its map is open to the tests,
 * it counts Get calls, and it can fail one batch on request. The tests write through the view,
 * read back through it, and compare base.data before and after a commit, a failed commit or a
 * discard.
 */
#include "storage/overlay_db.h"

#include <gtest/gtest.h>

#include <map>

#include "common/test_util.h"

namespace dvnt::storage {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A base store in memory that can refuse its next batch and counts its reads.
class MemoryDB final : public DB {
 public:
  std::map<Bytes, Bytes, BytesLess> data;
  bool failNextBatch = false;
  // Counts calls to Get alone; Has and scans leave it unchanged.
  int reads = 0;

  Status Close() override { return {}; }
  Status Delete(ByteView key) override {
    data.erase(Bytes(key.begin(), key.end()));
    return {};
  }
  Status ForEachWithPrefix(ByteView prefix, const ScanFn& fn) override {
    // lower_bound finds the first key not less than the prefix, and keys sharing a prefix are
    // adjacent, so the first one without it ends the scan. The size check keeps std::equal from
    // reading past the end of a shorter key.
    for (auto it = data.lower_bound(prefix); it != data.end(); ++it) {
      if (it->first.size() < prefix.size() ||
          !std::equal(prefix.begin(), prefix.end(), it->first.begin())) {
        break;
      }
      if (auto st = fn(it->first, it->second); !st) return st;
    }
    return {};
  }
  Result<Bytes> Get(ByteView key) override {
    ++reads;
    auto it = data.find(key);
    if (it == data.end()) return Fail(ErrKeyNotFound);
    return it->second;
  }
  Result<bool> Has(ByteView key) override { return data.contains(key); }
  Status Put(ByteView key, ByteView value) override {
    data.insert_or_assign(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    return {};
  }
  Status WriteBatch(const std::vector<batchOp>& ops) override {
    // The exchange clears the flag as it reads it, so a single batch fails and the next can
    // succeed. It returns before the first operation, which makes the failure all or nothing.
    if (std::exchange(failNextBatch, false)) return Fail(Error("disk full"));
    // Operations run in queue order, so the last one for a key decides its final state.
    for (const auto& op : ops) {
      if (op.del) {
        data.erase(op.key);
      } else {
        data.insert_or_assign(op.key, op.value);
      }
    }
    return {};
  }
};

TEST(OverlayDBTest, StagedWritesShadowTheBaseUntilCommitted) {
  MemoryDB base;
  base.data = {{B("u/a"), B("1")}, {B("u/b"), B("2")}, {B("u/c"), B("3")}, {B("x"), B("9")}};
  OverlayDB view(base);
  // A batch made by the view writes into the view's staged changes, not into the base.
  Batch batch = view.NewBatch();
  batch.Delete(B("u/b"));
  batch.Put(B("u/d"), B("4"));
  batch.Put(B("u/e"), B("5"));
  batch.Delete(B("u/e"));  // created and removed in one batch: gone
  batch.Put(B("u/a"), B("10"));
  ASSERT_TRUE(batch.Write().has_value());

  EXPECT_TRUE(Is(view.Get(B("u/b")).error(), ErrKeyNotFound));
  EXPECT_FALSE(view.Has(B("u/e")).value());
  EXPECT_EQ(view.Get(B("u/a")).value(), B("10"));
  EXPECT_EQ(view.Get(B("x")).value(), B("9"));
  std::vector<std::pair<Bytes, Bytes>> scanned;
  ASSERT_TRUE(view.ForEachWithPrefix(AsBytes("u/"),
                                     [&](ByteView k, ByteView v) -> Status {
                                       scanned.emplace_back(Bytes(k.begin(), k.end()),
                                                            Bytes(v.begin(), v.end()));
                                       return {};
                                     })
                  .has_value());
  // The scan merges both layers in key order: u/a shows its staged value, u/b is hidden by its
  // staged deletion, u/c comes from the base and u/d from the overlay. The key x falls outside the
  // prefix.
  EXPECT_EQ(scanned, (std::vector<std::pair<Bytes, Bytes>>{
                         {B("u/a"), B("10")}, {B("u/c"), B("3")}, {B("u/d"), B("4")}}));
  // The base has not changed yet.
  EXPECT_EQ(base.data.at(B("u/a")), B("1"));
  EXPECT_TRUE(base.data.contains(B("u/b")));

  // The commit must carry deletions as well as values: u/b disappears from the base, and x, which
  // was not staged, stays as it was.
  ASSERT_TRUE(view.Commit().has_value());
  EXPECT_EQ(base.data,
            (std::map<Bytes, Bytes, BytesLess>{
                {B("u/a"), B("10")}, {B("u/c"), B("3")}, {B("u/d"), B("4")}, {B("x"), B("9")}}));
  EXPECT_TRUE(view.empty());
}

// A batch built ahead of the commit is used only while nothing has been staged since; the
// commit writes what is staged at that moment either way.
TEST(OverlayDBTest, PreparedCommitFollowsLaterChanges) {
  util::ThreadPool pool(1);
  for (bool stage_after : {false, true}) {
    SCOPED_TRACE(stage_after);
    MemoryDB base;
    base.data = {{B("a"), B("1")}, {B("b"), B("2")}};
    OverlayDB view(base);
    ASSERT_TRUE(view.Put(B("a"), B("10")).has_value());
    view.PrepareCommit();
    // In the second round the prepared batch holds just a=10 and is out of date. Writing it as it
    // stands would leave b in the base and lose c.
    if (stage_after) {
      ASSERT_TRUE(view.Delete(B("b")).has_value());
      ASSERT_TRUE(view.Put(B("c"), B("3")).has_value());
    }
    ASSERT_TRUE(view.Commit(&pool).has_value());
    const std::map<Bytes, Bytes, BytesLess> want =
        stage_after ? std::map<Bytes, Bytes, BytesLess>{{B("a"), B("10")}, {B("c"), B("3")}}
                    : std::map<Bytes, Bytes, BytesLess>{{B("a"), B("10")}, {B("b"), B("2")}};
    EXPECT_EQ(base.data, want);
    EXPECT_TRUE(view.empty());
  }
}

TEST(OverlayDBTest, FailedCommitOrDiscardLeavesTheBaseUntouched) {
  MemoryDB base;
  base.data = {{B("k"), B("v")}};
  const auto before = base.data;
  OverlayDB view(base);
  ASSERT_TRUE(view.Put(B("k"), B("new")).has_value());
  // The base has no k2; staging its deletion is still allowed.
  ASSERT_TRUE(view.Delete(B("k2")).has_value());
  base.failNextBatch = true;
  auto st = view.Commit();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(base.data, before);
  EXPECT_FALSE(view.empty());  // still staged: a later commit may succeed

  view.Discard();
  // After the discard, reads fall through to the base value again.
  EXPECT_EQ(view.Get(B("k")).value(), B("v"));
  // The failure flag was used up by the first commit, so this one can succeed; with nothing staged
  // it must leave the base as it was.
  ASSERT_TRUE(view.Commit().has_value());
  EXPECT_EQ(base.data, before);
}

TEST(OverlayDBTest, EachBaseKeyIsReadOnce) {
  MemoryDB base;
  base.data = {{B("k"), B("v")}};
  OverlayDB view(base);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(view.Get(B("k")).value(), B("v"));
    EXPECT_FALSE(view.Has(B("missing")).value());
  }
  // Six lookups cost two base reads, one for k and one for missing, so the view remembers an
  // absent key as well as a found one. Has on the view must reach the base through Get, since
  // MemoryDB does not count its own Has.
  EXPECT_EQ(base.reads, 2);
}

}  // namespace
}  // namespace dvnt::storage
