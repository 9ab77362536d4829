/*
 * Exercises the on-disk store through OpenStore, and the byte layout of its keys. The StoreTest
 * fixture opens a store in a temporary directory for each test and checks in TearDown that it
 * closes without error. The scan and key tests belong together: a prefix scan returns keys in byte
 * order, so numbers inside keys must be big-endian and of fixed width to come out in numeric
 * order.
 */
#include "storage/db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/test_util.h"
#include "storage/keys.h"

namespace dvnt::storage {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenStore(dir_.str());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // If SetUp fails to open the store, db_ is still null here.
    if (db_) {
      EXPECT_TRUE(db_->Close().has_value());
    }
  }
  // Declared before db_, so the store object is destroyed before its directory object.
  testing::TempDir dir_{"store"};
  std::unique_ptr<DB> db_;
};

TEST_F(StoreTest, MissingKeys) {
  auto got = db_->Get(B("nothing"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "key not found");
  // Callers add context to errors, so Is must still find ErrKeyNotFound under the wrapping.
  EXPECT_TRUE(Is(Error::Wrap("get block header ab", got.error()), ErrKeyNotFound));
  EXPECT_EQ(db_->Has(B("nothing")).value(), false);
  EXPECT_TRUE(db_->Delete(B("nothing")).has_value());

  ASSERT_TRUE(db_->Put(B("k"), B("v1")).has_value());
  ASSERT_TRUE(db_->Put(B("k"), B("v2")).has_value());
  EXPECT_EQ(db_->Get(B("k")).value(), B("v2"));
  EXPECT_TRUE(db_->Has(B("k")).value());
  ASSERT_TRUE(db_->Delete(B("k")).has_value());
  EXPECT_FALSE(db_->Has(B("k")).value());
  // An empty value is a stored value: Get must return it as empty bytes, not report a missing key.
  ASSERT_TRUE(db_->Put(B("empty"), {}).has_value());
  EXPECT_EQ(db_->Get(B("empty")).value(), Bytes{});
}

TEST_F(StoreTest, BatchAppliesInQueueOrder) {
  ASSERT_TRUE(db_->Put(B("old"), B("x")).has_value());
  Batch batch = db_->NewBatch();
  // Order decides both results. Put then Delete leaves nothing, while Delete then Put leaves the
  // new value; reversing either pair would change the outcome.
  batch.Put(B("created-then-spent"), B("1"));
  batch.Delete(B("created-then-spent"));
  batch.Delete(B("old"));
  batch.Put(B("old"), B("new"));
  // Deleting an absent key must not make the whole batch fail.
  batch.Delete(B("never-there"));
  Bytes reused = B("a");
  batch.Put(reused, reused);
  reused[0] = 'z';  // the batch copied the buffers when queued
  ASSERT_TRUE(batch.Write().has_value());
  EXPECT_FALSE(db_->Has(B("created-then-spent")).value());
  EXPECT_EQ(db_->Get(B("old")).value(), B("new"));
  EXPECT_EQ(db_->Get(B("a")).value(), B("a"));
  EXPECT_FALSE(db_->Has(B("z")).value());
}

TEST_F(StoreTest, PrefixScanIsOrderedAndStopsOnError) {
  Hash txid{};
  txid[0] = 0x01;
  Hash later = txid;
  later[0] = 0x02;
  // Inserted out of order; big-endian indexes sort numerically (1 before 256).
  for (auto [id, index] : {std::pair{later, 0u}, {txid, 256u}, {txid, 1u}, {txid, 2u}}) {
    ASSERT_TRUE(db_->Put(keys::UTXO(id, index), B("v")).has_value());
  }
  // These two keys lie just outside the scan on either side: "tx/" sorts before "u/", and "u0"
  // sorts right after that range because '0' is the byte following '/'.
  ASSERT_TRUE(db_->Put(B("tx/outside"), B("v")).has_value());
  ASSERT_TRUE(db_->Put(B("u0"), B("not u/")).has_value());

  std::vector<Bytes> seen;
  auto st = db_->ForEachWithPrefix(AsBytes("u/"), [&](ByteView k, ByteView) -> Status {
    seen.emplace_back(k.begin(), k.end());
    return {};
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(seen, (std::vector<Bytes>{keys::UTXO(txid, 1), keys::UTXO(txid, 2),
                                      keys::UTXO(txid, 256), keys::UTXO(later, 0)}));

  const Error stop("stop here");
  int calls = 0;
  st = db_->ForEachWithPrefix(AsBytes("u/"), [&](ByteView, ByteView) -> Status {
    // Four keys match, but the callback fails on the second. The scan must stop there and hand
    // back the same error, with its message unchanged.
    return ++calls == 2 ? Fail(stop) : Status{};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), stop));
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(calls, 2);
}

TEST_F(StoreTest, ScanSeesOneSnapshot) {
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(db_->Put(B(std::string("p/") + c), B("1")).has_value());
  int seen = 0;
  auto st = db_->ForEachWithPrefix(AsBytes("p/"), [&](ByteView, ByteView) -> Status {
    if (++seen == 1) {
      // The callback writes to the store it is scanning, so a scan must not hold a lock that
      // Delete or Put needs.
      EXPECT_TRUE(db_->Delete(B("p/c")).has_value());
      EXPECT_TRUE(db_->Put(B("p/d"), B("1")).has_value());
    }
    return {};
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(seen, 3);  // a, b, c: the deletion and the insertion came after the snapshot
}

TEST_F(StoreTest, MaximumWeightBlockFitsOneBatch) {
  Batch batch = db_->NewBatch();
  batch.Put(B("bx/big"), Bytes(4'000'000, 0xAB));
  // Each entry is a 39-byte key with a 40-byte value, so 20,000 of them add 1,580,000 bytes to the
  // 4,000,000 above, all in one Write.
  for (uint32_t i = 0; i < 20'000; ++i) batch.Put(keys::UTXO(Hash{}, i), Bytes(40, 1));
  ASSERT_TRUE(batch.Write().has_value());
  EXPECT_EQ(db_->Get(B("bx/big")).value().size(), 4'000'000u);
}

TEST_F(StoreTest, ReopenKeepsDataAndWritesNoLogFiles) {
  ASSERT_TRUE(db_->Put(B("tip"), B("hash")).has_value());
  ASSERT_TRUE(db_->Close().has_value());
  // The old DB object still sits in db_ at this point, so Close itself must leave the directory
  // ready for a second open. TearDown later closes the reopened store.
  auto reopened = OpenStore(dir_.str());
  ASSERT_TRUE(reopened.has_value());
  db_ = std::move(*reopened);
  EXPECT_EQ(db_->Get(B("tip")).value(), B("hash"));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the name
    // begins with LOG.
    EXPECT_NE(entry.path().filename().string().rfind("LOG", 0), 0u) << entry.path();
  }
}

TEST(OpenStoreTest, FailureNamesTheDirectory) {
  // Linux does not let directories be created under /proc, even by root, so this open fails
  // whatever user runs the test.
  auto db = OpenStore("/proc/dvnt-no-such-place/chaindata");
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().message().find("/proc/dvnt-no-such-place/chaindata"), std::string::npos)
      << db.error().message();
}

TEST(KeysTest, Layout) {
  Hash h;
  // Each byte equals its index, so a shifted or reversed hash would show in the comparisons below.
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  Hash20 a{};
  a[19] = 0xEE;
  EXPECT_EQ(keys::Height(1), (Bytes{'h', '/', 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(keys::Tip(), B("tip"));
  struct Case {
    Bytes key;
    std::string_view prefix;
    size_t length;
  } cases[] = {
      {keys::Block(h), "b/", 34},
      {keys::BlockTxs(h), "bx/", 35},
      {keys::Tx(h), "tx/", 35},
      {keys::Filter(h), "cf/", 35},
      {keys::FilterHeader(h), "ch/", 35},
      {keys::ChainWork(h), "cw/", 35},
      {keys::Undo(h), "bu/", 35},
      {keys::UTXO(h, 0x01020304), "u/", 39},
      {keys::AddrIndex(a, 5, h), "ai/", 63},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.size(), c.length);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(c.key.data()), c.prefix.size()),
              c.prefix);
  }
  Bytes utxo = keys::UTXO(h, 0x01020304);
  EXPECT_EQ(Bytes(utxo.begin() + 2, utxo.begin() + 34), Bytes(h.begin(), h.end()));
  EXPECT_EQ(Bytes(utxo.begin() + 34, utxo.end()), (Bytes{'/', 1, 2, 3, 4}));
  Bytes ai = keys::AddrIndex(a, 5, h);
  // The first 23 bytes, "ai/" and the 20-byte address, are the scan prefix for one address. The
  // 8-byte big-endian number comes next, so its entries sort by that number.
  EXPECT_EQ(Bytes(ai.begin(), ai.begin() + 23), keys::AddrIndexPrefix(a));
  EXPECT_EQ(Bytes(ai.begin() + 23, ai.begin() + 31), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
}

}  // namespace
}  // namespace dvnt::storage
