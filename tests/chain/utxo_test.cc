/*
 * Checks how unspent outputs and their undo data are encoded, stored, reverted and searched by
 * address. Hand-built blocks go straight into UTXOSet::Apply and Revert with no signatures or
 * proof of work, so a test can use any shape of block it needs. Each fixture test has its own
 * store, and results are read both through the set and from the raw store entries beneath it. The
 * encoding tests need no store and pin exact byte offsets and error messages.
 */
#include "chain/utxo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "chain/address_index.h"
#include "common/test_util.h"
#include "crypto/hash.h"
#include "primitives/merkle.h"
#include "primitives/script.h"
#include "storage/keys.h"

namespace dvnt::chain {
namespace {

using primitives::Block;
using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxRef;

Hash20 KeyHash(uint8_t fill) {
  Hash20 h;
  h.fill(fill);
  return h;
}

TxRef Coinbase(uint64_t height, std::vector<primitives::TxOutput> outputs) {
  Transaction tx;
  tx.Version = 1;
  // A zero hash with index 0xFFFFFFFF marks the input as a coinbase's. The height in the script
  // keeps the ids of equal coinbases apart, but only its low byte is used: heights 1 and 257 would
  // give the same script.
  tx.Inputs.push_back(
      {OutPoint{Hash{}, 0xFFFFFFFF}, Bytes{0x01, static_cast<uint8_t>(height)}, 0xFFFFFFFF, {}});
  tx.Outputs = std::move(outputs);
  return std::make_shared<const Transaction>(std::move(tx));
}

TxRef Spend(std::vector<OutPoint> prevs, std::vector<primitives::TxOutput> outputs) {
  Transaction tx;
  tx.Version = 1;
  for (const auto& p : prevs) tx.Inputs.push_back({p, {}, 0xFFFFFFFF, {}});
  tx.Outputs = std::move(outputs);
  return std::make_shared<const Transaction>(std::move(tx));
}

Block MakeBlock(uint64_t height, std::vector<TxRef> txs) {
  Block b;
  // The height and the timestamp derived from it make header hashes differ between blocks, which
  // matters because undo data is filed under that hash. The merkle root stays unset.
  b.Header.Height = height;
  b.Header.Timestamp = 1000 + static_cast<int64_t>(height);
  b.Txs = std::move(txs);
  return b;
}

class UTXOSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::move(storage::OpenStore(dir_.str()).value());
    set_ = std::make_unique<UTXOSet>(*db_);
  }
  void TearDown() override {
    // The set refers to the store, so it goes before the store closes.
    set_.reset();
    (void)db_->Close();
  }
  // Every "u/" and "bu/" entry, for comparing whole states.
  std::map<Bytes, Bytes> Snapshot() {
    // Reads the store itself rather than asking the set. The ordered map makes two snapshots
    // comparable with a single equality check.
    std::map<Bytes, Bytes> out;
    for (auto prefix : {storage::keys::kUTXOPrefix, storage::keys::kUndoPrefix}) {
      (void)db_->ForEachWithPrefix(AsBytes(prefix), [&](ByteView k, ByteView v) -> Status {
        out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
        return {};
      });
    }
    return out;
  }
  testing::TempDir dir_{"utxo"};
  std::unique_ptr<storage::DB> db_;
  std::unique_ptr<UTXOSet> set_;
};

TEST(UTXOEncodingTest, LayoutAndByteOrders) {
  UTXO u{Hash{}, 1, 1, primitives::P2PKHScript(KeyHash(7)), 300, true};
  Bytes enc = u.Serialize();
  // 32 bytes of id, 4 of index, 8 of value, 4 of script length, 25 of script, 8 of height and 1
  // flag make 82. Only the index is big-endian; height 300 is 0x012c and so is stored as 2c 01.
  ASSERT_EQ(enc.size(), 82u);
  EXPECT_EQ(Bytes(enc.begin() + 32, enc.begin() + 36), (Bytes{0, 0, 0, 1}));  // index: big-endian
  EXPECT_EQ(Bytes(enc.begin() + 36, enc.begin() + 44), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(enc.begin() + 44, enc.begin() + 48), (Bytes{25, 0, 0, 0}));
  EXPECT_EQ(Bytes(enc.begin() + 73, enc.begin() + 81), (Bytes{0x2c, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(enc.back(), 1);
  EXPECT_EQ(DeserializeUTXO(enc).value(), u);

  // The flag is lenient: a record that ends before it decodes as not a coinbase, a value of 2 also
  // reads as false, and bytes after it are ignored.
  Bytes no_flag(enc.begin(), enc.end() - 1);
  auto without = DeserializeUTXO(no_flag).value();
  EXPECT_FALSE(without.IsCoinbase);
  Bytes flag_two = enc;
  flag_two.back() = 2;
  EXPECT_FALSE(DeserializeUTXO(flag_two).value().IsCoinbase);
  Bytes trailing = enc;
  trailing.push_back(0xFF);
  EXPECT_EQ(DeserializeUTXO(trailing).value(), u);
}

TEST(UTXOEncodingTest, Refusals) {
  // The fixed part before the script is 32 + 4 + 8 + 4 = 48 bytes, the script ends at 58 and the
  // height at 66. The lengths below sit at the edges of each refusal: 47 is one short of the fixed
  // part, 57 of the script and 65 of the height.
  Bytes enc = UTXO{Hash{}, 0, 5, Bytes(10, 0xAB), 1, false}.Serialize();
  struct Case {
    size_t length;
    const char* message;
  } cases[] = {
      {0, "utxo data too short: 0 bytes"},        {47, "utxo data too short: 47 bytes"},
      {48, "utxo script length 10 exceeds data"}, {57, "utxo script length 10 exceeds data"},
      {58, "utxo data too short for height"},     {65, "utxo data too short for height"},
  };
  for (const auto& c : cases) {
    auto r = DeserializeUTXO(ByteView(enc).first(c.length));
    ASSERT_FALSE(r.has_value()) << c.length;
    EXPECT_EQ(r.error().message(), c.message);
  }
  Bytes huge = enc;
  // Added to the 48 bytes before it in 32-bit arithmetic, this length would wrap to 47 and look as
  // if it fitted.
  huge[44] = huge[45] = huge[46] = huge[47] = 0xFF;  // script length 2^32-1
  EXPECT_EQ(DeserializeUTXO(huge).error().message(), "utxo script length 4294967295 exceeds data");
}

TEST(UndoEncodingTest, RoundTripAndRefusals) {
  EXPECT_EQ(serializeUndoData({}), Bytes{0x00});
  EXPECT_TRUE(deserializeUndoData(Bytes{0x00}).value().empty());

  std::vector<spentUTXO> records = {
      {OutPoint{Hash{1}, 3}, UTXO{Hash{1}, 3, 50, Bytes{0x51}, 9, true}},
      {OutPoint{Hash{2}, 0}, UTXO{Hash{2}, 0, 7, {}, 10, false}},
  };
  Bytes enc = serializeUndoData(records);
  EXPECT_EQ(deserializeUndoData(enc).value(), records);
  // One count byte, then for each record a 36-byte outpoint and a 4-byte length ahead of the UTXO.
  // The UTXOs take 57 bytes plus their script: 58 with one script byte, 57 with none.
  EXPECT_EQ(enc.size(), 1 + (40 + 58) + (40 + 57));

  // The cuts follow that layout. Record 0 starts at 1, its length field at 37 and its UTXO at 41;
  // record 1 starts at 99. The last case claims 2^64-1 records but holds none, so it must fail on
  // the first record rather than make room for the count.
  struct Case {
    Bytes data;
    const char* message;
  } cases[] = {
      {{}, "decode undo count: invalid varint encoding"},
      {{0xFD, 0x01}, "decode undo count: invalid varint encoding"},
      {Bytes(enc.begin(), enc.begin() + 30), "undo record 0: too short for outpoint"},
      {Bytes(enc.begin(), enc.begin() + 39), "undo record 0: too short for utxo length"},
      {Bytes(enc.begin(), enc.begin() + 60), "undo record 0: utxo data overflows buffer"},
      {Bytes(enc.begin(), enc.begin() + 99 + 20), "undo record 1: too short for outpoint"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "undo record 0: too short for outpoint"},
  };
  for (const auto& c : cases) {
    auto r = deserializeUndoData(c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  Bytes bad_inner = enc;
  // Offset 37 is the low byte of the little-endian length: 1 count byte plus the 36-byte outpoint.
  bad_inner[37] = 10;  // first record's UTXO length 10: too short to decode
  EXPECT_EQ(deserializeUndoData(bad_inner).error().message(),
            "undo record 0: utxo data too short: 10 bytes");
}

TEST_F(UTXOSetTest, ApplyThenRevertRestoresTheSetExactly) {
  Bytes alice = primitives::P2PKHScript(KeyHash(0xA1));
  Bytes bob = primitives::P2PKHScript(KeyHash(0xB0));
  Block b1 = MakeBlock(1, {Coinbase(1, {{5000, alice}, {0, Bytes{0x6a}}})});
  Hash cb1 = b1.Txs[0]->TxID();
  ASSERT_TRUE(set_->Apply(b1).has_value());
  EXPECT_EQ(db_->Get(storage::keys::Undo(b1.Header.Hash())).value(), Bytes{0x00});
  // Block 1's undo entry is part of this state, so the later comparison also proves that Revert
  // removes block 2's entry and leaves block 1's alone.
  auto before = Snapshot();

  TxRef pay = Spend({OutPoint{cb1, 0}}, {{3000, bob}, {1990, alice}});
  Block b2 = MakeBlock(2, {Coinbase(2, {{5000, bob}}), pay});
  ASSERT_TRUE(set_->Apply(b2).has_value());
  EXPECT_FALSE(set_->Get(OutPoint{cb1, 0}).has_value());
  EXPECT_EQ(set_->Get(OutPoint{pay->TxID(), 0})->Value, 3000);
  EXPECT_EQ(set_->Get(OutPoint{pay->TxID(), 0})->Height, 2u);
  EXPECT_FALSE(set_->Get(OutPoint{pay->TxID(), 0})->IsCoinbase);
  EXPECT_TRUE(set_->Get(OutPoint{b2.Txs[0]->TxID(), 0})->IsCoinbase);
  EXPECT_TRUE(set_->Get(OutPoint{cb1, 1}).has_value());  // zero-value outputs are kept too
  // Bob holds 3000 from the payment and 5000 from the coinbase of block 2.
  EXPECT_EQ(set_->Balance(KeyHash(0xB0)), 8000);
  EXPECT_EQ(set_->Balance(KeyHash(0xA1)), 1990);
  EXPECT_EQ(set_->Balance(KeyHash(0x00)), 0);

  ASSERT_TRUE(set_->Revert(b2).has_value());
  auto after = Snapshot();
  EXPECT_EQ(after, before);
  auto restored = set_->Get(OutPoint{cb1, 0});
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->Height, 1u);
  EXPECT_TRUE(restored->IsCoinbase);

  // Without undo data a revert fails and changes nothing.
  auto again = set_->Revert(b2);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), storage::ErrKeyNotFound));
  // A search limited to position 0 makes this a prefix test; the rest of the message is left open.
  EXPECT_EQ(again.error().message().rfind("load undo data for block ", 0), 0u);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(UTXOSetTest, OutputCreatedAndSpentInOneBlockLeavesNothing) {
  Block b1 = MakeBlock(1, {Coinbase(1, {{100, Bytes{0x51}}})});
  ASSERT_TRUE(set_->Apply(b1).has_value());
  TxRef first = Spend({OutPoint{b1.Txs[0]->TxID(), 0}}, {{90, Bytes{0x52}}});
  TxRef second = Spend({OutPoint{first->TxID(), 0}}, {{80, Bytes{0x53}}});
  Block b2 = MakeBlock(2, {Coinbase(2, {}), first, second});
  ASSERT_TRUE(set_->Apply(b2).has_value());
  EXPECT_FALSE(set_->Get(OutPoint{first->TxID(), 0}).has_value());
  auto undo = deserializeUndoData(db_->Get(storage::keys::Undo(b2.Header.Hash())).value()).value();
  // Undo data naming the in-block output as well would make a revert bring back an output that did
  // not exist before the block.
  ASSERT_EQ(undo.size(), 1u);  // only the output that existed before the block
  EXPECT_EQ(undo[0].outPoint, (OutPoint{b1.Txs[0]->TxID(), 0}));
}

TEST_F(UTXOSetTest, AddressScansMatchOnlyTheExactP2PKHScript) {
  Hash20 key = KeyHash(0x42);
  // A version 0 witness program with the same key hash: it belongs to the same key but has another
  // script, so its 20 must stay out of the 10 + 30 = 40 below.
  Bytes p2wpkh = {0x00, 0x14};
  p2wpkh.insert(p2wpkh.end(), key.begin(), key.end());
  Block b1 = MakeBlock(1, {Coinbase(1, {{10, primitives::P2PKHScript(key)},
                                        {20, p2wpkh},
                                        {30, primitives::P2PKHScript(key)}})});
  ASSERT_TRUE(set_->Apply(b1).has_value());
  // Three bytes cannot be decoded as a UTXO; the scans must step over the entry instead of
  // failing.
  ASSERT_TRUE(db_->Put(storage::keys::UTXO(Hash{}, 9), Bytes{1, 2, 3}).has_value());  // junk
  EXPECT_EQ(set_->Balance(key), 40);
  auto utxos = set_->GetUTXOsByAddress(key).value();
  ASSERT_EQ(utxos.size(), 2u);
  EXPECT_EQ(utxos[0].Index, 0u);
  EXPECT_EQ(utxos[1].Index, 2u);
  EXPECT_TRUE(set_->GetUTXOsByAddress(KeyHash(1)).value().empty());

  // Stored values are not bounded here (a loaded snapshot may hold any): the sum wraps rather
  // than overflowing.
  Hash20 rich = KeyHash(0x77);
  for (uint32_t i = 0; i < 2; ++i) {
    UTXO u{Hash{0x55}, i, INT64_MAX, primitives::P2PKHScript(rich), 1, false};
    ASSERT_TRUE(db_->Put(storage::keys::UTXO(u.TxID, i), u.Serialize()).has_value());
  }
  // Twice 2^63-1 is 2^64-2, which reads as -2 in a signed 64-bit value.
  EXPECT_EQ(set_->Balance(rich), -2);
}

TEST_F(UTXOSetTest, AddressIndexEntries) {
  Hash20 key = KeyHash(0x11);
  Bytes p2wpkh = {0x00, 0x14};
  p2wpkh.insert(p2wpkh.end(), 20, 0x22);
  Bytes p2tr = {0x51, 0x20};
  p2tr.insert(p2tr.end(), 32, 0x33);
  Block b = MakeBlock(7, {Coinbase(7, {{1, primitives::P2PKHScript(key)}}),
                          Spend({OutPoint{Hash{9}, 0}}, {{1, p2wpkh},
                                                         {1, p2tr},
                                                         {1, Bytes{0x6a, 0x01}},
                                                         {1, primitives::P2PKHScript(key)},
                                                         {1, primitives::P2PKHScript(key)}})});
  storage::Batch batch = db_->NewBatch();
  const auto ids = primitives::ComputeTxIds(b.Txs);
  indexBlockTransactions(batch, ids.txids, b.Header.Hash());
  indexBlockAddresses(batch, b, ids.txids);
  ASSERT_TRUE(batch.Write().has_value());

  std::vector<Bytes> entries;
  ASSERT_TRUE(db_->ForEachWithPrefix(AsBytes("ai/"),
                                     [&](ByteView k, ByteView v) -> Status {
                                       // The key carries the whole entry: address hash, height and
                                       // transaction id.
                                       EXPECT_TRUE(v.empty());
                                       entries.emplace_back(k.begin(), k.end());
                                       return {};
                                     })
                  .has_value());
  // A taproot output holds 32 bytes where the index key wants 20, so it is filed under the Hash160
  // of them.
  Hash20 tr_hash = crypto::Hash160(Bytes(32, 0x33));
  // Six outputs give four entries: the OP_RETURN output has no address, and the second
  // transaction's two payments to one key share a single entry.
  std::vector<Bytes> want = {
      storage::keys::AddrIndex(key, 7, b.Txs[0]->TxID()),
      storage::keys::AddrIndex(key, 7, b.Txs[1]->TxID()),
      storage::keys::AddrIndex(KeyHash(0x22), 7, b.Txs[1]->TxID()),
      storage::keys::AddrIndex(tr_hash, 7, b.Txs[1]->TxID()),
  };
  // The prefix scan yields keys in byte order, so the wanted list is sorted to match.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries, want);
  Hash block_hash = b.Header.Hash();
  EXPECT_EQ(db_->Get(storage::keys::Tx(b.Txs[1]->TxID())).value(),
            Bytes(block_hash.begin(), block_hash.end()));
}

}  // namespace
}  // namespace dvnt::chain
