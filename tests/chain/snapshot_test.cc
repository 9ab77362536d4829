// UTXO snapshots: the byte format with its checks, building from a chain and loading into a store.
#include "chain/snapshot.h"

#include <gtest/gtest.h>

#include "chain/blockchain.h"
#include "crypto/hash.h"
#include "primitives/script.h"
#include "storage/keys.h"
#include "test_chain.h"
#include "util/compact_size.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using testing::TestChain;
using util::ToHex;

// The fields follow from the arguments, so equal calls give equal outputs and a test can rebuild
// an expected record instead of keeping it: Output(1, 5) is worth 1005 and is no coinbase,
// Output(1, 256) is worth 1256 and is one.
UTXO Output(uint8_t tx, uint32_t index, size_t script_len = 25) {
  UTXO u;
  u.TxID.fill(tx);
  u.Index = index;
  u.Value = 1000 + index;
  u.Script = Bytes(script_len, 0x51);
  u.Height = 7;
  u.IsCoinbase = index % 2 == 0;
  return u;
}

// The 56-byte header of a snapshot at height 12 of block 4200..00 with the given record count.
Bytes Header(uint64_t count, uint32_t version = 1) {
  // 4 bytes of magic, 4 of version, 8 of height, 32 of block hash and 8 of count make the 56. The
  // bytes are put together here without Snapshot::Serialize, so a layout change there shows up as
  // a mismatch.
  Bytes out = {'D', 'V', 'S', 'P'};
  AppendLE(out, version);
  // The type is spelled out because the literal 12 is an int; deduced, it would take four bytes
  // instead of eight and shift the hash and the count.
  AppendLE<uint64_t>(out, 12);
  Append(out, Hash{0x42});
  AppendLE(out, count);
  return out;
}

Bytes Record(const UTXO& u) {
  Bytes out;
  // The prefix counts only the encoding behind it, not itself. SerializedSize has to agree with
  // what SerializeTo appends, or a reader would look for the next record at the wrong place.
  util::AppendCompactSize(out, u.SerializedSize());
  u.SerializeTo(out);
  return out;
}

// All "u/" entries of a store, in key order.
std::vector<std::pair<Bytes, Bytes>> UTXOEntries(storage::DB& db) {
  std::vector<std::pair<Bytes, Bytes>> out;
  auto st = db.ForEachWithPrefix(AsBytes(storage::keys::kUTXOPrefix), [&](ByteView k, ByteView v) {
    // Keys and values are copied into owned bytes, so the result does not depend on what the views
    // point to once the callback has returned.
    out.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return Status{};
  });
  // EXPECT rather than ASSERT, since ASSERT macros need a function returning void. After a failed
  // walk the entries gathered so far are still returned.
  EXPECT_TRUE(st.has_value());
  return out;
}

TEST(SnapshotFormatTest, EmptySnapshotIsTheBareHeader) {
  Snapshot empty{12, Hash{0x42}, {}};
  const Bytes bytes = empty.Serialize();
  EXPECT_EQ(bytes, Header(0));
  ASSERT_EQ(bytes.size(), 56u);
  auto back = DeserializeSnapshot(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, empty);
  // The snapshot's hash is one SHA-256 over the whole serialized form, header included, so it
  // binds the height and the block hash as well as the outputs.
  EXPECT_EQ(empty.Hash(), crypto::SHA256(bytes));
}

TEST(SnapshotFormatTest, RecordsAreLengthPrefixedUTXOEncodings) {
  // A 300-byte script makes the length take the three-byte CompactSize form.
  Snapshot snap{12, Hash{0x42}, {Output(1, 0), Output(1, 1, 300), Output(2, 5, 0)}};
  Bytes want = Header(3);
  Append(want, Record(snap.UTXOs[0]));
  Append(want, Record(snap.UTXOs[1]));
  Append(want, Record(snap.UTXOs[2]));
  const Bytes bytes = snap.Serialize();
  EXPECT_EQ(ToHex(bytes), ToHex(want));
  auto back = DeserializeSnapshot(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, snap);
  EXPECT_EQ(back->Serialize(), bytes);
  EXPECT_EQ(back->Hash(), snap.Hash());
}

TEST(SnapshotFormatTest, MalformedSnapshotsFailInTheOrderOfTheChecks) {
  const UTXO u = Output(9, 1);
  // The head is taken by value, so each case extends its own copy.
  auto with = [](Bytes head, std::initializer_list<Bytes> parts) {
    for (const Bytes& p : parts) Append(head, p);
    return head;
  };
  Bytes bad_magic = Header(0);
  // The error prints the magic in file order: X, V, S, P are 58 56 53 50.
  bad_magic[0] = 'X';
  Bytes short_bad_magic(55, 0);  // the length is checked before the magic
  Bytes header_55 = Header(0);
  header_55.pop_back();
  Bytes cut_record = Record(u);
  // The length prefix still promises the full record, so the reader must notice that one byte is
  // missing before it tries to decode the output.
  cut_record.pop_back();
  Bytes ten_bytes_record = {10};
  // One length byte and ten zero bytes: the framing is right, and the failure has to come from the
  // UTXO decoder.
  ten_bytes_record.resize(11, 0);
  // The inputs carry several faults where the order matters: version 0 with five promised records
  // must report the version. With a count of 2 and one record, record 0 parses and record 1 finds
  // no length byte. In the cut length, 0xFD announces two more bytes and only one follows.
  struct {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"55 bytes", header_55, "snapshot: header too short (55 bytes)"},
      {"55 zero bytes", short_bad_magic, "snapshot: header too short (55 bytes)"},
      {"bad magic", bad_magic, "snapshot: bad magic 58565350"},
      {"version 2", Header(0, 2), "snapshot: unsupported version 2"},
      {"version 0 with records missing", Header(5, 0), "snapshot: unsupported version 0"},
      {"count beyond the records", with(Header(2), {Record(u)}),
       "snapshot: record 1 length: invalid varint encoding"},
      {"cut length", with(Header(1), {Bytes{0xFD, 0x01}}),
       "snapshot: record 0 length: invalid varint encoding"},
      {"record runs past the end", with(Header(1), {cut_record}), "snapshot: record 0 truncated"},
      {"record that is no UTXO", with(Header(1), {ten_bytes_record}),
       "snapshot: record 0: utxo data too short: 10 bytes"},
      {"empty record", with(Header(1), {Bytes{0}}),
       "snapshot: record 0: utxo data too short: 0 bytes"},
      {"one trailing byte", with(Header(1), {Record(u), Bytes{0}}), "snapshot: 1 trailing bytes"},
      {"records after a count of 0", with(Header(0), {Record(u)}),
       "snapshot: " + std::to_string(Record(u).size()) + " trailing bytes"},
      // Hostile counts must fail on the bytes at hand, not on the allocation the count asks for.
      {"count 2^63", with(Header(uint64_t{1} << 63), {Record(u)}),
       "snapshot: record 1 length: invalid varint encoding"},
      {"count 2^64 - 1, no records", Header(~uint64_t{0}),
       "snapshot: record 0 length: invalid varint encoding"},
      {"count 2^40, huge length",
       with(Header(uint64_t{1} << 40), {Bytes{0xFF, 1, 2, 3, 4, 5, 6, 7, 8}}),
       "snapshot: record 0 truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DeserializeSnapshot(c.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Unchecked by the format: order, duplicates, height and hash.
TEST(SnapshotFormatTest, UnsortedAndDuplicateRecordsAreAccepted) {
  // Neither direction sorts or drops anything: the list comes back as 5/2, 1/0, 5/2, with the
  // repeated output still in it.
  Snapshot snap{0, Hash{}, {Output(5, 2), Output(1, 0), Output(5, 2)}};
  auto back = DeserializeSnapshot(snap.Serialize());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->UTXOs, snap.UTXOs);
}

TEST(SnapshotChainTest, BuildRoundTripsAndLoadsIntoAnotherStore) {
  TestChain source;
  source.AddBlocks(4);
  // The fifth block is added on its own to keep its hash; with genesis at height 0 the tip is then
  // at height 5.
  const primitives::Block tip = source.AddBlock();
  auto snap = source.chain().BuildSnapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(snap->Height, 5u);
  EXPECT_EQ(snap->BlockHash, tip.Header.Hash());
  const auto source_entries = UTXOEntries(source.db());
  ASSERT_EQ(snap->UTXOs.size(), source_entries.size());

  const Bytes bytes = snap->Serialize();
  auto back = DeserializeSnapshot(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Serialize(), bytes);
  EXPECT_EQ(back->Hash(), snap->Hash());

  // Into a fresh chain: its "u/" entries gain exactly the source's, and nothing else moves.
  TestChain target;
  const Hash target_tip = target.chain().BestHash();
  auto before = UTXOEntries(target.db());
  // The second round loads the same snapshot again: it must rewrite the same keys, leave the store
  // as it was after the first, and still return the full record count, not the number of new
  // entries.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto loaded = LoadSnapshot(target.db(), &*back);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, snap->UTXOs.size());
    auto merged = before;
    merged.insert(merged.end(), source_entries.begin(), source_entries.end());
    std::sort(merged.begin(), merged.end());
    // Drops an entry that both stores hold with the same value. A key held with two different
    // values would stay twice and fail the comparison, since a store has one value per key.
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    EXPECT_EQ(UTXOEntries(target.db()), merged);
    EXPECT_EQ(target.chain().BestHash(), target_tip);
    EXPECT_EQ(target.chain().BestHeight(), 0u);
  }
  // A null snapshot is answered with an error and not dereferenced.
  EXPECT_EQ(LoadSnapshot(target.db(), nullptr).error().message(), "snapshot: nil");
}

TEST(SnapshotChainTest, OutputsAreSortedByTxidThenIndex) {
  TestChain tc;
  // Written index 256 first; the snapshot lists index 1 first.
  for (uint32_t index : {256u, 1u}) {
    const UTXO u = Output(0x00, index);
    ASSERT_TRUE(tc.db().Put(storage::keys::UTXO(u.TxID, u.Index), u.Serialize()).has_value());
  }
  auto snap = tc.chain().BuildSnapshot();
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  ASSERT_GE(snap->UTXOs.size(), 3u);  // and the genesis output
  // The all-zero txid sorts ahead of the genesis output's, which fixes these two at positions 0
  // and 1.
  EXPECT_EQ(snap->UTXOs[0], Output(0x00, 1));
  EXPECT_EQ(snap->UTXOs[1], Output(0x00, 256));
  const Bytes bytes = snap->Serialize();
  const Bytes first = Record(Output(0x00, 1));
  // Skips the 56-byte header: the order must hold in the serialized bytes too, not only in the
  // vector.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin() + 56));
}

TEST(SnapshotChainTest, UndecodableStoredOutputFailsTheBuild) {
  TestChain tc;
  // The key is well formed and only the value is bad. The build must fail as a whole, not leave
  // the entry out, because a snapshot lacking an output would look complete.
  ASSERT_TRUE(tc.db().Put(storage::keys::UTXO(Hash{0x03}, 0), Bytes(10, 0)).has_value());
  auto snap = tc.chain().BuildSnapshot();
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().message(), "snapshot: deserialize utxo: utxo data too short: 10 bytes");
}

}  // namespace
}  // namespace dvnt::chain
