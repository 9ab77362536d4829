// The chain's lookups over what block connection writes: transactions through the transaction
// index, an address's history through the address index, and the stored filters and headers.
#include <gtest/gtest.h>

#include "chain/blockchain.h"
#include "primitives/script.h"
#include "storage/keys.h"
#include "test_chain.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::Block;
using testing::TestChain;
using util::ToHex;

// Gives success and failure one comparable text, so a lookup that unexpectedly succeeds shows up
// as "ok" in a failed comparison and error() is not called on a result that holds a value.
template <typename T>
std::string Message(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// A chain of ten blocks in which the coinbases at heights 5, 7 and 9 pay kAddr.
class LookupTest : public ::testing::Test {
 protected:
  static constexpr Hash20 kAddr = {0xA1, 0xA2, 0xA3};

  void SetUp() override {
    for (uint64_t h = 1; h <= 10; ++h) {
      const bool pays = h == 5 || h == 7 || h == 9;
      Block b = tc_.BuildBlock({}, nullptr, [&](Block& blk) {
        if (!pays) return;
        // Transactions are shared as const, so the coinbase is copied, its first output redirected
        // to kAddr, and a new shared pointer put in the block.
        primitives::Transaction cb = *blk.Txs[0];
        cb.Outputs[0].ScriptPubKey = primitives::P2PKHScript(kAddr);
        blk.Txs[0] = std::make_shared<const primitives::Transaction>(std::move(cb));
      });
      // A refused block ends SetUp here, and gtest then skips the test body, so the tests run with
      // ten accepted blocks in blocks_.
      ASSERT_TRUE(tc_.chain().ProcessBlock(b).has_value());
      blocks_.push_back(b);
    }
  }
  // blocks_ starts at height 1, so height 5 is blocks_[4]. Height 0 wraps to a huge index, and
  // at() throws for it as for heights above 10.
  const Block& At(uint64_t height) const { return blocks_.at(height - 1); }
  std::vector<uint64_t> Heights(int64_t limit) {
    std::vector<uint64_t> out;
    auto records = tc_.chain().GetTransactionsByAddress(limit, kAddr);
    // The fatal ASSERT macros need a function returning void, so a failed query is recorded here
    // and goes on as an empty list.
    EXPECT_TRUE(records.has_value());
    for (const auto& r : records.value_or(std::vector<AddressTxRecord>{})) {
      out.push_back(r.Height);
    }
    return out;
  }

  // gtest builds a new fixture for each test, so entries that one test overwrites in this chain's
  // store do not reach the next.
  TestChain tc_;
  std::vector<Block> blocks_;
};

TEST_F(LookupTest, AddressHistoryIsNewestFirstAndTheLimitKeepsTheNewest) {
  auto records = tc_.chain().GetTransactionsByAddress(0, kAddr);
  ASSERT_TRUE(records.has_value()) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  for (const AddressTxRecord& r : *records) {
    SCOPED_TRACE(r.Height);
    const Block& b = At(r.Height);
    EXPECT_EQ(r.Tx->TxID(), b.Txs[0]->TxID());
    EXPECT_EQ(r.BlockHash, b.Header.Hash());
    EXPECT_EQ(r.Timestamp, b.Header.Timestamp);
  }
  // Zero and negative limits both return the whole history, and a limit of 4 over three entries is
  // no error.
  struct {
    int64_t limit;
    std::vector<uint64_t> want;
  } cases[] = {
      {0, {9, 7, 5}}, {-1, {9, 7, 5}}, {2, {9, 7}}, {3, {9, 7, 5}}, {4, {9, 7, 5}}, {1, {9}},
  };
  for (const auto& c : cases) EXPECT_EQ(Heights(c.limit), c.want) << "limit " << c.limit;
  EXPECT_TRUE(tc_.chain().GetTransactionsByAddress(0, Hash20{0x01}).value().empty());
}

// Entries that cannot be resolved are left out without failing the query; the limit counts them,
// and keys too short to hold a height and txid are not entries at all.
TEST_F(LookupTest, UnresolvableEntriesAreSkippedAfterTheLimit) {
  const Hash unknown_tx{0xEE};
  storage::DB& db = tc_.db();
  // Written straight to the store: an entry newer than the real ones, whose transaction has no
  // index entry.
  ASSERT_TRUE(db.Put(storage::keys::AddrIndex(kAddr, 10, unknown_tx), {}).has_value());
  // A known transaction at a height the height index has no block for.
  const Hash known = At(5).Txs[0]->TxID();
  ASSERT_TRUE(db.Put(storage::keys::AddrIndex(kAddr, 50, known), {}).has_value());
  // A key that stops after the 8-byte height, with no txid. Height 60 would make it the newest
  // entry if it were counted.
  Bytes short_key = storage::keys::AddrIndexPrefix(kAddr);
  AppendBE<uint64_t>(short_key, 60);
  ASSERT_TRUE(db.Put(short_key, {}).has_value());

  EXPECT_EQ(Heights(0), (std::vector<uint64_t>{9, 7, 5}));
  // Newest first, the entries are at heights 50, 10, 9, 7 and 5. The limit takes 50, 10 and 9, and
  // the first two then drop out. Had the short key counted, 60, 50 and 10 would have used up the
  // limit and left nothing.
  EXPECT_EQ(Heights(3), (std::vector<uint64_t>{9}));
}

TEST_F(LookupTest, TransactionIndexLookupAndItsFailures) {
  storage::DB& db = tc_.db();
  const Hash txid = At(3).Txs[0]->TxID();
  const Hash block = At(3).Header.Hash();
  auto found = tc_.chain().GetTransactionWithBlockHash(txid);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->Tx->TxID(), txid);
  EXPECT_EQ(found->BlockHash, block);

  const Hash missing{0x77};
  auto none = tc_.chain().GetTransactionWithBlockHash(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "txindex lookup " + ToHex(missing) + ": key not found");
  // The message gains the txid as context, yet Is still finds the storage error beneath it, so
  // callers can tell a missing key from other failures.
  EXPECT_TRUE(Is(none.error(), storage::ErrKeyNotFound));

  const Hash other_block = At(4).Header.Hash();
  const Hash orphan_block{0x55};
  const Hash bad_txs_block{0x66};
  // A transactions record that exists but does not decode, so the lookup gets past reading it and
  // fails at the next step.
  ASSERT_TRUE(db.Put(storage::keys::BlockTxs(bad_txs_block), Bytes{0x05}).has_value());
  // Each case replaces the same index entry and lets the lookup get one step further: checking the
  // entry's length, reading the block's transactions, decoding them, and searching them for the
  // txid.
  struct {
    const char* name;
    Bytes entry;  // the "tx/" value written for txid
    std::string want;
  } cases[] = {
      {"31-byte entry", Bytes(31, 0xAB),
       "corrupt txindex entry for " + ToHex(txid) + ": bad block hash length 31"},
      {"block without transactions", Bytes(orphan_block.begin(), orphan_block.end()),
       "get block txs for " + ToHex(orphan_block) + ": key not found"},
      {"undecodable transactions", Bytes(bad_txs_block.begin(), bad_txs_block.end()),
       "deserialize block txs: "},
      {"another block", Bytes(other_block.begin(), other_block.end()),
       "txindex inconsistency: tx " + ToHex(txid) + " not found in block " + ToHex(other_block)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Put(storage::keys::Tx(txid), c.entry).has_value());
    const std::string msg = Message(tc_.chain().GetTransactionWithBlockHash(txid));
    // Compares just the start of the message, because the decoding case leaves the detail after
    // its colon open.
    EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << msg;
  }
}

TEST_F(LookupTest, StoredFiltersAndHeadersAreReadBack) {
  storage::DB& db = tc_.db();
  const Hash hash = At(6).Header.Hash();
  EXPECT_EQ(tc_.chain().GetBlockFilter(hash).value(), db.Get(storage::keys::Filter(hash)).value());
  const Bytes header = db.Get(storage::keys::FilterHeader(hash)).value();
  // ToArray<32> reads 32 bytes from a bare pointer, so this relies on the stored header having its
  // full length.
  EXPECT_EQ(tc_.chain().GetFilterHeader(hash).value(), ToArray<32>(header.data()));

  const Hash unknown{0x99};
  auto no_filter = tc_.chain().GetBlockFilter(unknown);
  ASSERT_FALSE(no_filter.has_value());
  EXPECT_EQ(no_filter.error().message(), "key not found");
  EXPECT_TRUE(Is(no_filter.error(), storage::ErrKeyNotFound));
  auto no_header = tc_.chain().GetFilterHeader(unknown);
  ASSERT_FALSE(no_header.has_value());
  EXPECT_TRUE(Is(no_header.error(), storage::ErrKeyNotFound));

  // One byte either side of the right length, then an empty value, which must be reported as
  // corrupt and not as a missing key. These writes replace the header of block 6, so they come
  // after it has been read back above.
  for (size_t len : {31u, 33u, 0u}) {
    ASSERT_TRUE(db.Put(storage::keys::FilterHeader(hash), Bytes(len, 0x01)).has_value());
    EXPECT_EQ(Message(tc_.chain().GetFilterHeader(hash)),
              "filter header: corrupt length " + std::to_string(len));
  }
}

}  // namespace
}  // namespace dvnt::chain
