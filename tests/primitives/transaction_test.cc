/*
 * Pins the transaction wire format. Hand-written layouts fix the base and full encodings, and
 * sizes, weight and ids are compared with those bytes. Encoder and decoder are then run against
 * each other over a shared set of shapes, and the decoder is given cut, mismarked and oversized
 * input, which it must refuse with one of two known messages. The last part does the same for
 * transaction lists, which are a count followed by full encodings.
 */
#include "primitives/transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "test_helpers.h"
#include "util/hex.h"

namespace dvnt::primitives {
namespace {

using testing::Cat;
using testing::CoinbaseTx;
using testing::FilledHash;
using testing::Hex;
using testing::kBadVarInt;
using testing::kTooShort;
using testing::Ref;
using testing::Repeat;
using testing::SimpleTx;
using testing::WitnessTx;

// Three hundred inputs (a 3-byte count) and a witness item long enough for a 5-byte length.
Transaction LargeTx() {
  Transaction tx;
  tx.Version = 1;
  // The txid fill wraps after 256 inputs, so inputs 0 and 256 have the same txid; the index and
  // sequence, both set to i, keep them distinct.
  for (uint32_t i = 0; i < 300; ++i) {
    tx.Inputs.push_back(TxInput{OutPoint{FilledHash(static_cast<uint8_t>(i)), i}, {}, i, {}});
  }
  // The 299 inputs before this one have empty stacks, so a decoder has to read 299 zero counts
  // before it reaches the long item. 70000 is above 0xFFFF, which is what forces the 5-byte
  // length.
  tx.Inputs[299].Witness.push_back(Repeat(0x5A, 70000));
  tx.Outputs.push_back(TxOutput{1, {0x51}});
  return tx;
}

// The default transaction has neither inputs nor outputs: its full encoding has a zero input count
// right after marker and flag.
std::vector<Transaction> SampleTxs() {
  return {Transaction{}, SimpleTx(), WitnessTx(), CoinbaseTx(), LargeTx()};
}

// A cut can fall inside a plain field or inside a CompactSize, and the two give different
// messages, so the truncation sweeps accept either.
bool IsDecodeError(const std::string& message) {
  return message == kTooShort || message == kBadVarInt;
}

TEST(TransactionTest, OneInOneOutLayoutByHand) {
  const Transaction tx = SimpleTx(1);
  const std::string in_out =
      "01"                                                                // input count
      "0101010101010101010101010101010101010101010101010101010101010101"  // previous txid
      "03000000"                                                          // previous index
      "02"
      "5152"      // script sig
      "feffffff"  // sequence
      "01"        // output count
      "8813000000000000"
      "03"
      "001401";  // value 5000, script
  const Bytes base = Hex("01000000" + in_out + "07000000");
  const Bytes full =
      Hex("01000000"
          "0001" +
          in_out +
          "00"
          "07000000");

  EXPECT_EQ(tx.SerializeBase(), base);
  EXPECT_EQ(tx.Serialize(), full);
  EXPECT_EQ(full.size(), base.size() + 3);  // marker, flag, one empty witness count
  EXPECT_EQ(tx.TxID(), crypto::Hash256(base));
  EXPECT_EQ(tx.WTxID(), crypto::Hash256(full));
  // The ids differ even though the witness is empty, because marker, flag and the zero witness
  // count are part of what the WTxID hashes.
  EXPECT_NE(tx.WTxID(), tx.TxID());
  EXPECT_EQ(tx.BaseSize(), base.size());
  EXPECT_EQ(tx.TotalSize(), full.size());
  // With a base of 65 bytes and a full size of 68 the weight is 3 * 65 + 68 = 263: a base byte
  // counts four times, a witness byte, marker or flag once.
  EXPECT_EQ(tx.Weight(), 3 * base.size() + full.size());
}

TEST(TransactionTest, WitnessStacksFollowOutputsInInputOrder) {
  Transaction tx;
  tx.Version = 2;
  tx.Inputs.push_back(
      TxInput{OutPoint{FilledHash(0x11), 0}, {}, 0xFFFFFFFF, {{0xAA}, {0xBB, 0xCC}}});
  tx.Inputs.push_back(TxInput{OutPoint{FilledHash(0x22), 1}, {0x51}, 0, {}});
  tx.Outputs.push_back(TxOutput{1, {0x6A}});
  const Bytes full =
      Hex("02000000"
          "0001"
          "02"
          "1111111111111111111111111111111111111111111111111111111111111111"
          "00000000"
          "00"
          "ffffffff"
          "2222222222222222222222222222222222222222222222222222222222222222"
          "01000000"
          "0151"
          "00000000"
          "01"
          "0100000000000000"
          "016a"
          "02"
          "01aa"
          "02bbcc"  // first input: two items
          "00"      // second input: none
          "00000000");
  EXPECT_EQ(tx.Serialize(), full);
  EXPECT_EQ(tx.TotalSize(), full.size());
  EXPECT_EQ(tx.BaseSize(), full.size() - 2 - 7);  // no marker, flag or the 7 witness bytes
}

TEST(TransactionTest, SizesMatchTheEncodings) {
  for (const Transaction& tx : SampleTxs()) {
    const size_t base = tx.SerializeBase().size();
    const size_t full = tx.Serialize().size();
    EXPECT_EQ(tx.BaseSize(), base);
    EXPECT_EQ(tx.TotalSize(), full);
    EXPECT_EQ(tx.Weight(), 3 * base + full);
  }
}

TEST(TransactionTest, SerializeToAppendsTheFullEncoding) {
  const Transaction tx = WitnessTx();
  // Existing content must survive, since SerializeTo writes at the end of the buffer it is given.
  Bytes out = {0x01, 0x02};
  tx.SerializeTo(out);
  EXPECT_EQ(out, Cat({Bytes{0x01, 0x02}, tx.Serialize()}));
}

TEST(TransactionTest, RoundTripsEveryShape) {
  for (const Transaction& tx : SampleTxs()) {
    const Bytes encoded = tx.Serialize();
    auto decoded = DeserializeTx(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->Tx, tx);
    EXPECT_EQ(decoded->Consumed, encoded.size());
    // Comparing the bytes again does not depend on the equality operator of Transaction looking at
    // every field.
    EXPECT_EQ(decoded->Tx.Serialize(), encoded);
  }
}

TEST(TransactionTest, ConsumedWalksAConcatenationAndIgnoresTrailingBytes) {
  const std::vector<Transaction> txs = SampleTxs();
  Bytes all;
  for (const Transaction& tx : txs) Append(all, tx.Serialize());
  all.insert(all.end(), {0xFF, 0xFF, 0xFF});  // not a transaction; never read

  // Each pass decodes at the front of rest and advances by Consumed. A count that is off by one
  // would make the next transaction start at the wrong byte, so the sizes are checked by the
  // decodes that follow as well as by the three bytes left at the end.
  ByteView rest = all;
  for (const Transaction& want : txs) {
    auto decoded = DeserializeTx(rest);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->Tx, want);
    rest = rest.subspan(decoded->Consumed);
  }
  EXPECT_EQ(rest.size(), 3u);
}

TEST(TransactionTest, DecodesPublishedWitnessTransactions) {
  const std::filesystem::path path = DVNT_VECTORS_DIR "/bip119-ctvhash.json";
  std::ifstream file(path);
  // Where the vector file cannot be opened the test is skipped, not failed.
  if (!file) GTEST_SKIP() << "no vectors at " << path;
  const auto vectors = nlohmann::json::parse(file);
  // Counts the vectors compared, so that a file in which no entry is marked as a witness
  // transaction fails the test instead of passing with nothing checked.
  int checked = 0;
  for (const auto& v : vectors) {
    // Only these carry marker and flag; the others are in the legacy layout.
    if (!v.is_object() || !v["desc"]["Witness"].get<bool>()) continue;
    const Bytes encoded = Hex(v["hex_tx"].get<std::string>());
    auto decoded = DeserializeTx(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->Consumed, encoded.size());
    EXPECT_EQ(decoded->Tx.Inputs.size(), v["desc"]["Inputs"].get<size_t>());
    EXPECT_EQ(decoded->Tx.Outputs.size(), v["desc"]["Outputs"].get<size_t>());
    EXPECT_EQ(decoded->Tx.Serialize(), encoded);
    EXPECT_EQ(decoded->Tx.TotalSize(), encoded.size());
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(TransactionTest, RefusesEveryTruncation) {
  // LargeTx is not in the sweep: it encodes to more than 80,000 bytes, and the loop below decodes
  // once for each shorter length.
  for (const Transaction& tx : {SimpleTx(), WitnessTx(), CoinbaseTx(), Transaction{}}) {
    const Bytes encoded = tx.Serialize();
    // Stops one short of the full size, because the uncut encoding is valid.
    for (size_t n = 0; n < encoded.size(); ++n) {
      auto decoded = DeserializeTx(ByteView(encoded).first(n));
      ASSERT_FALSE(decoded.has_value()) << "cut at " << n;
      EXPECT_TRUE(IsDecodeError(decoded.error().message()))
          << "cut at " << n << ": " << decoded.error().message();
    }
  }
  const Bytes simple = SimpleTx().Serialize();
  // Bytes 0 to 3 are the version, byte 4 the marker and byte 5 the flag. A cut at 3 falls inside
  // the version, at 4 before the marker and at 5 before the flag, all of them fixed-size fields.
  for (size_t n : {0, 3, 4, 5}) {
    EXPECT_EQ(DeserializeTx(ByteView(simple).first(n)).error().message(), kTooShort) << n;
  }
  // Version, marker and flag present; the input count is missing.
  EXPECT_EQ(DeserializeTx(ByteView(simple).first(6)).error().message(), kBadVarInt);
}

TEST(TransactionTest, MissingMarkerOrFlagReadsAsBadVarInt) {
  // The valid pair is 00 then 01. These break the flag alone (0000, 0002), the marker alone (0101)
  // or both (0100, ffff).
  for (const char* marker_flag : {"0000", "0101", "0002", "0100", "ffff"}) {
    // Seven more bytes follow the pair, so the refusal is caused by the pair and not by data that
    // ends there.
    const Bytes data = Hex(std::string("01000000") + marker_flag + "00000000000000");
    auto decoded = DeserializeTx(data);
    ASSERT_FALSE(decoded.has_value()) << marker_flag;
    EXPECT_EQ(decoded.error().message(), kBadVarInt) << marker_flag;
  }
  // The legacy layout (no marker, no flag) is not accepted.
  EXPECT_EQ(DeserializeTx(SimpleTx().SerializeBase()).error().message(), kBadVarInt);
}

TEST(TransactionTest, HostileCountsAndLengthsFailWithoutAllocating) {
  const std::string head =
      "01000000"
      "0001";
  // Sixty-four hex digits are the 32 bytes of a txid, and the 4-byte index follows.
  const std::string outpoint = std::string(64, 'e') + "00000000";
  // Each prefix is well formed up to the field under test, so the hostile number is the next thing
  // the decoder reads. For the output count, head + "00" announces no inputs, which puts that
  // count directly behind it.
  const struct {
    const char* field;
    std::string before;  // bytes up to the hostile CompactSize
  } places[] = {
      {"input count", head},
      {"script sig length", head + "01" + outpoint},
      {"output count", head + "00"},
      {"script pubkey length", head + "00"
                                      "01"
                                      "0100000000000000"},
      {"witness item count", head + "01" + outpoint +
                                 "00"
                                 "ffffffff"
                                 "00"},
      {"witness item length", head + "01" + outpoint +
                                  "00"
                                  "ffffffff"
                                  "00"
                                  "01"},
  };
  // These are 2^32 - 1, 2^32 and 2^64 - 1. The second becomes 0 if narrowed to 32 bits, and the
  // third wraps around when added to a position, so a careless bounds check would let them
  // through.
  for (const char* hostile : {"feffffffff", "ff0000000001000000", "ffffffffffffffffff"}) {
    for (const auto& place : places) {
      // The number itself is complete and some data follows it, so the expected message is the one
      // for missing data, not the one for a bad varint. Reserving room for 2^64 - 1 items up front
      // would throw instead of returning an error.
      const Bytes data = Cat({Hex(place.before + hostile), Repeat(0, 64)});
      auto decoded = DeserializeTx(data);
      ASSERT_FALSE(decoded.has_value()) << place.field << " " << hostile;
      EXPECT_EQ(decoded.error().message(), kTooShort) << place.field << " " << hostile;
    }
  }
}

TEST(TransactionTest, CountBeyondTheItemsPresentIsRefused) {
  // Two inputs announced, one present, and enough bytes after it to be mistaken for more.
  Transaction tx = SimpleTx();
  Bytes encoded = tx.Serialize();
  // Offset 6 is the input count, after four version bytes, marker and flag. The decoder then takes
  // the output count and what follows it for a second input.
  encoded[6] = 0x02;
  auto decoded = DeserializeTx(encoded);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(IsDecodeError(decoded.error().message())) << decoded.error().message();
}

TEST(TransactionTest, IsCoinbaseLooksOnlyAtTheFirstInput) {
  const OutPoint null_outpoint{dvnt::Hash{}, 0xFFFFFFFF};
  const OutPoint ordinary{FilledHash(0x01), 0};
  // Script and sequence are the same in all cases, so the outpoints alone decide the answer.
  auto with_inputs = [](std::vector<OutPoint> prevs) {
    Transaction tx;
    for (const OutPoint& p : prevs) tx.Inputs.push_back(TxInput{p, {}, 0, {}});
    return tx;
  };
  const struct {
    const char* name;
    Transaction tx;
    bool want;
  } cases[] = {
      {"no inputs", with_inputs({}), false},
      {"null outpoint", with_inputs({null_outpoint}), true},
      {"null outpoint then more inputs", with_inputs({null_outpoint, ordinary, ordinary}), true},
      {"null outpoint second", with_inputs({ordinary, null_outpoint}), false},
      {"zero txid, index 0", with_inputs({OutPoint{dvnt::Hash{}, 0}}), false},
      {"index 0xFFFFFFFF, non-zero txid", with_inputs({OutPoint{FilledHash(0x01), 0xFFFFFFFF}}),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tx.IsCoinbase(), c.want) << c.name;
}

TEST(TransactionTest, CoinbaseWitnessIdIsZero) {
  const Transaction coinbase = CoinbaseTx();
  // BIP 141 sets a coinbase's wtxid to zero, because the coinbase holds the commitment to the
  // wtxids and cannot include its own. The TxID stays an ordinary hash of the base encoding.
  EXPECT_EQ(coinbase.WTxID(), dvnt::Hash{});
  EXPECT_EQ(coinbase.TxID(), crypto::Hash256(coinbase.SerializeBase()));
  EXPECT_NE(coinbase.TxID(), dvnt::Hash{});
}

// The transaction-list encoding.

std::vector<TxRef> SampleRefs() {
  std::vector<TxRef> refs;
  // The temporary vector lives until the loop ends, so its transactions can be moved out without a
  // copy.
  for (Transaction& tx : SampleTxs()) refs.push_back(Ref(std::move(tx)));
  return refs;
}

TEST(TransactionListTest, IsCountThenFullEncodings) {
  const std::vector<TxRef> refs = {Ref(SimpleTx()), Ref(WitnessTx())};
  const Bytes want = Cat({Bytes{0x02}, refs[0]->Serialize(), refs[1]->Serialize()});
  EXPECT_EQ(SerializeTransactions(refs), want);
  EXPECT_EQ(TransactionsSize(refs), want.size());
  EXPECT_EQ(SerializeTransactions({}), Bytes{0x00});

  Bytes appended = {0x77};
  SerializeTransactionsTo(appended, refs);
  EXPECT_EQ(appended, Cat({Bytes{0x77}, want}));
}

TEST(TransactionListTest, RoundTripsAndIgnoresTrailingBytes) {
  const std::vector<TxRef> refs = SampleRefs();
  for (size_t n : {size_t{0}, size_t{1}, refs.size()}) {
    const std::span<const TxRef> part(refs.data(), n);
    // The decoder reads as many transactions as the count announces, so the two bytes behind them
    // must not disturb the result, even when the count is zero.
    const Bytes encoded = Cat({SerializeTransactions(part), Bytes{0xAB, 0xCD}});
    auto decoded = DeserializeTransactions(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_EQ(decoded->size(), n);
    // Both sides are dereferenced: comparing the TxRefs themselves would compare pointers, which
    // differ after decoding.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(*(*decoded)[i], *part[i]) << i;
  }
}

TEST(TransactionListTest, EmptyDataIsAnEmptyList) {
  auto decoded = DeserializeTransactions({});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
}

TEST(TransactionListTest, RefusesEveryTruncation) {
  const std::vector<TxRef> refs = {Ref(SimpleTx()), Ref(WitnessTx()), Ref(CoinbaseTx())};
  const Bytes encoded = SerializeTransactions(refs);
  // Starts at 1, because a cut at 0 leaves empty data, and that reads as an empty list.
  for (size_t n = 1; n < encoded.size(); ++n) {
    auto decoded = DeserializeTransactions(ByteView(encoded).first(n));
    ASSERT_FALSE(decoded.has_value()) << "cut at " << n;
    EXPECT_TRUE(IsDecodeError(decoded.error().message()))
        << "cut at " << n << ": " << decoded.error().message();
  }
}

TEST(TransactionListTest, ReturnsTheFirstTransactionErrorUnchanged) {
  // The second transaction lacks its flag byte.
  Bytes encoded = SerializeTransactions(std::vector<TxRef>{Ref(SimpleTx()), Ref(SimpleTx(2))});
  // One byte of list count, the 68 bytes of the first transaction, then four version bytes and the
  // marker: the second flag is at offset 1 + 68 + 5 = 74.
  encoded[1 + SimpleTx().TotalSize() + 5] = 0x00;
  auto decoded = DeserializeTransactions(encoded);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), kBadVarInt);
  // No wrapped cause: the list decoder hands on the transaction's error without adding context of
  // its own.
  EXPECT_EQ(decoded.error().Unwrap(), nullptr);

  // The prefix fd calls for two more bytes and one is there, so the list count itself cannot be
  // read.
  EXPECT_EQ(DeserializeTransactions(Hex("fd01")).error().message(), kBadVarInt);
}

TEST(TransactionListTest, HostileCountFailsWithoutAllocating) {
  for (const char* hostile : {"feffffffff", "ff0000000001000000", "ffffffffffffffffff"}) {
    // One real transaction follows, so the refusal is not merely that of a count with nothing
    // behind it.
    const Bytes data = Cat({Hex(hostile), SimpleTx().Serialize()});
    auto decoded = DeserializeTransactions(data);
    ASSERT_FALSE(decoded.has_value()) << hostile;
    EXPECT_EQ(decoded.error().message(), kTooShort) << hostile;
  }
}

}  // namespace
}  // namespace dvnt::primitives
