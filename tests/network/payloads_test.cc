/*
 * Checks the payload encodings carried inside network messages: strings with a length count, the
 * version message, and the lists of inventory items, block locators, headers and transactions.
 * Well-formed values are encoded and decoded back, then payloads are cut at field borders or given
 * counts that the data cannot back, and the exact error text is compared. Count64 and Concat build
 * those payloads by hand, while the Sample functions give fixed values whose byte offsets the
 * tests rely on. Changing a sample therefore means working out the expected bytes and offsets
 * again.
 */
#include "network/transport/payloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "network/transport/var_string.h"
#include "util/hex.h"

namespace dvnt::network {
namespace {

using dvnt::testing::Hex;
using util::ToHex;

// The CompactSize bytes of n in its 9-byte form, as a hostile sender would write a huge count.
Bytes Count64(uint64_t n) {
  // The 0xFF prefix announces an eight-byte little-endian count, so even a small n such as 12
  // takes nine bytes here.
  Bytes out{0xFF};
  AppendLE(out, n);
  return out;
}

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  Append(out, b);
  return out;
}

// A template, since each decoder returns a Result of its own message type. A decoder that succeeds
// yields "<no error>", which equals none of the expected texts.
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r.has_value() ? std::string("<no error>") : r.error().message();
}

dvnt::Hash Filled(uint8_t b) {
  dvnt::Hash h;
  h.fill(b);
  return h;
}

// The height also shifts the timestamp, so headers made for different heights differ in two fields
// and a decoder that mixed them up would be noticed.
primitives::BlockHeader SampleHeader(uint64_t height) {
  primitives::BlockHeader h;
  h.Version = 1;
  h.PreviousHash = Filled(0x11);
  h.MerkleRoot = Filled(0x22);
  h.Timestamp = 1'700'000'000 + static_cast<int64_t>(height);
  h.Bits = 0x1d00ffff;
  h.Nonce = 0xdeadbeef;
  h.Height = height;
  return h;
}

// The values cover edge cases of the encoding: an empty AddrFrom, a nonce whose eight bytes all
// differ so that byte order shows, and a negative start height. The encoded form is 66 bytes long,
// and the truncation test depends on that layout.
VersionMsg SampleVersion() {
  VersionMsg v;
  v.Version = 70001;
  v.Services = 0;
  v.Timestamp = 1'700'000'000;
  v.AddrRecv = "127.0.0.1:9333";
  v.AddrFrom = "";
  v.Nonce = 0x0102030405060708;
  v.UserAgent = "/Dorvanted:0.1.0/";
  v.StartHeight = -1;
  return v;
}

TEST(VarStringTest, RoundTripsAndReportsBytesUsed) {
  // The lengths cover an empty string, a count that fits one byte, and 300, which is too large for
  // a one-byte count.
  for (const std::string& text : {std::string(), std::string("abc"), std::string(300, 'x')}) {
    Bytes buffer{0xAA};  // appends after what is there
    writeVarString(buffer, text);
    // Skips the 0xAA that was there before, so the reader starts at the count. The bytes it
    // reports as used must then be the whole buffer less that one byte.
    auto read = readVarString(ByteView(buffer).subspan(1));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->first, text);
    EXPECT_EQ(read->second, buffer.size() - 1);
  }
  EXPECT_EQ(ToHex([] {
              Bytes b;
              writeVarString(b, "ab");
              return b;
            }()),
            "026162");
}

// The prefix fd is followed by the two-byte count 0300, which is 3, although one byte would have
// done. Three count bytes and three text bytes make the 6 reported as used.
TEST(VarStringTest, AcceptsNonMinimalCounts) {
  auto read = readVarString(Hex("fd0300616263"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->first, "abc");
  EXPECT_EQ(read->second, 6u);
}

TEST(VarStringTest, RefusesCountsBeyondTheData) {
  struct Case {
    Bytes input;
    const char* error;
  };
  // The two huge counts are there for overflow. Adding the 9 bytes of the count itself to 2^64 - 9
  // wraps to 0, and adding them to 2^64 - 1 wraps to 8; both sums would look as if they fit the
  // data. In the fd01 case the prefix promises two bytes and only one follows.
  const Case cases[] = {
      {Hex("05616263"), "var string exceeds data length"},  // 5 declared, 3 present
      {Concat(Count64(~uint64_t{0}), Hex("616263")), "var string exceeds data length"},
      {Concat(Count64(~uint64_t{0} - 8), Hex("00")), "var string exceeds data length"},
      {Hex("fd01"), "invalid varint encoding"},
      {Bytes{}, "invalid varint encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex(c.input));
    EXPECT_EQ(ErrorOf(readVarString(c.input)), c.error);
  }
}

TEST(VersionMsgTest, EncodesFieldByField) {
  EXPECT_EQ(ToHex(SampleVersion().Encode()),
            "71110100"                              // version 70001
            "0000000000000000"                      // services
            "00f1536500000000"                      // timestamp 1700000000
            "0e3132372e302e302e313a39333333"        // "127.0.0.1:9333"
            "00"                                    // empty AddrFrom
            "0807060504030201"                      // nonce
            "112f446f7276616e7465643a302e312e302f"  // "/Dorvanted:0.1.0/"
            "ffffffff");                            // start height -1
  auto decoded = DecodeVersionMsg(SampleVersion().Encode());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, SampleVersion());
}

TEST(VersionMsgTest, RefusesEachTruncationWithItsMessage) {
  const Bytes full = SampleVersion().Encode();
  // Offsets: fixed fields 0-19, AddrRecv 20-34, AddrFrom 35, nonce 36-43, user agent 44-61,
  // start height 62-65.
  struct Case {
    size_t length;
    const char* error;
  };
  // Each pair of lengths brackets a field. At 20 the fixed part is whole but the count of AddrRecv
  // is missing; at 34 that count says 14 and only 13 characters are there; at 43 the nonce has
  // seven of its eight bytes; at 61 the user agent lacks its last character.
  const Case cases[] = {
      {0, "version msg too short"},
      {19, "version msg too short"},
      {20, "invalid varint encoding"},
      {34, "var string exceeds data length"},
      {35, "invalid varint encoding"},
      {36, "version msg truncated at nonce"},
      {43, "version msg truncated at nonce"},
      {44, "invalid varint encoding"},
      {61, "var string exceeds data length"},
      {62, "version msg truncated at start height"},
      {65, "version msg truncated at start height"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ErrorOf(DecodeVersionMsg(ByteView(full).first(c.length))), c.error);
  }
  // An extra byte after the start height is ignored, so a longer version message still decodes to
  // the same fields.
  Bytes longer = full;
  longer.push_back(0x99);
  EXPECT_EQ(DecodeVersionMsg(longer).value_or(VersionMsg{}), SampleVersion());
}

TEST(VersionMsgTest, RefusesHostileStringCounts) {
  // Twenty zero bytes stand for the version, services and timestamp, which puts the huge count
  // exactly where the length of AddrRecv is read.
  Bytes payload(20, 0);
  Append(payload, Count64(~uint64_t{0}));
  payload.resize(payload.size() + 40, 'a');
  EXPECT_EQ(ErrorOf(DecodeVersionMsg(payload)), "var string exceeds data length");
}

TEST(PayloadsTest, RecordsRoundTrip) {
  // Each item takes 36 bytes, 4 for the type and 32 for the hash, after a one-byte count. The
  // third item has the bare type 7, and it must come back unchanged too.
  InvMsg inv{{{kInvTypeTx, Filled(1)}, {kInvTypeBlock, Filled(2)}, {7, Filled(3)}}};
  EXPECT_EQ(DecodeInvMsg(inv.Encode()).value_or(InvMsg{}), inv);
  EXPECT_EQ(inv.Encode().size(), 1 + 3 * 36u);

  GetBlocksMsg getblocks{{Filled(4), Filled(5)}, Filled(6)};
  EXPECT_EQ(DecodeGetBlocksMsg(getblocks.Encode()).value_or(GetBlocksMsg{}), getblocks);
  GetHeadersMsg getheaders{{Filled(7)}, dvnt::Hash{}};
  EXPECT_EQ(DecodeGetHeadersMsg(getheaders.Encode()).value_or(GetHeadersMsg{}), getheaders);

  HeadersMsg headers{{SampleHeader(1), SampleHeader(2)}};
  const Bytes encoded = headers.Encode();
  // A header is 96 bytes and its zero count makes it 97. With the leading list count at offset 0,
  // the first zero falls at 1 + 96 = 97 and the second at 97 + 97 = 194.
  ASSERT_EQ(encoded.size(), 1 + 2 * 97u);
  EXPECT_EQ(encoded[97], 0x00);  // each header is followed by a zero transaction count
  EXPECT_EQ(encoded[194], 0x00);
  EXPECT_EQ(DecodeHeadersMsg(encoded).value_or(HeadersMsg{}), headers);

  TxMsg tx;
  tx.Tx.Version = 2;
  tx.Tx.Inputs.push_back({{Filled(8), 1}, Hex("51"), 0xFFFFFFFE, {Hex("0102")}});
  tx.Tx.Outputs.push_back({5000, Concat(Hex("0014"), Bytes(20, 9))});
  tx.Tx.LockTime = 99;
  EXPECT_EQ(tx.Encode(), tx.Tx.Serialize());
  Bytes with_trailer = tx.Encode();
  with_trailer.push_back(0xEE);  // bytes after the transaction are ignored
  EXPECT_EQ(DecodeTxMsg(with_trailer).value_or(TxMsg{}), tx);
}

TEST(PayloadsTest, EmptyListsEncodeAsZeroCounts) {
  EXPECT_EQ(ToHex(InvMsg{}.Encode()), "00");
  EXPECT_EQ(ToHex(HeadersMsg{}.Encode()), "00");
  // Even with no locator hashes the stop hash is written, here as 32 zero bytes after the zero
  // count.
  EXPECT_EQ(GetBlocksMsg{}.Encode(), Concat(Hex("00"), Bytes(32, 0)));
}

TEST(InvMsgTest, ItemBoundary) {
  // Count 2 needs 72 bytes of items.
  EXPECT_EQ(ErrorOf(DecodeInvMsg(Concat(Hex("02"), Bytes(71, 1)))), "inv msg truncated");
  auto exact = DecodeInvMsg(Concat(Hex("02"), Bytes(72, 1)));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Items.size(), 2u);
  // Every item byte is 1, so the four type bytes read as 0x01010101 in either byte order; this
  // checks the position of the second item, not the order of its bytes.
  EXPECT_EQ(exact->Items[1].Type, 0x01010101u);
  // 28 bytes are left over after the two items, and they are ignored.
  auto longer = DecodeInvMsg(Concat(Hex("02"), Bytes(100, 1)));
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->Items, exact->Items);
  EXPECT_EQ(ErrorOf(DecodeInvMsg(Bytes{})), "invalid varint encoding");
}

TEST(GetBlocksMsgTest, LocatorAndStopHashBoundaries) {
  auto empty_locator = DecodeGetBlocksMsg(Concat(Hex("00"), Filled(9)));
  ASSERT_TRUE(empty_locator.has_value());
  EXPECT_TRUE(empty_locator->BlockLocator.empty());
  EXPECT_EQ(empty_locator->StopHash, Filled(9));

  struct Case {
    Bytes payload;
    const char* error;
  };
  // Which error comes out depends on where the bytes run out. One locator hash takes 32 of 63
  // bytes and leaves 31, too few for the stop hash; two hashes need 64, so the same 63 bytes
  // already fail in the locator.
  const Case cases[] = {
      {Concat(Hex("00"), Bytes(31, 0)), "getblocks msg missing stop hash"},
      {Hex("00"), "getblocks msg missing stop hash"},
      {Concat(Hex("01"), Bytes(63, 0)), "getblocks msg missing stop hash"},
      {Concat(Hex("02"), Bytes(63, 0)), "getblocks msg truncated"},
      {Bytes{}, "invalid varint encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex(c.payload));
    EXPECT_EQ(ErrorOf(DecodeGetBlocksMsg(c.payload)), c.error);
    // getheaders decodes the same way, with the same messages.
    EXPECT_EQ(ErrorOf(DecodeGetHeadersMsg(c.payload)), c.error);
  }
}

TEST(HeadersMsgTest, LastTrailingCountMayBeAbsent) {
  HeadersMsg headers{{SampleHeader(10), SampleHeader(11)}};
  Bytes encoded = headers.Encode();
  encoded.pop_back();  // drop the last header's zero count
  EXPECT_EQ(DecodeHeadersMsg(encoded).value_or(HeadersMsg{}), headers);

  // Without any trailing counts the second header still starts right after the first count.
  Bytes one = HeadersMsg{{SampleHeader(12)}}.Encode();
  // What remains is the list count and one bare 96-byte header, the shortest payload that still
  // holds a header.
  one.pop_back();
  EXPECT_EQ(DecodeHeadersMsg(one).value_or(HeadersMsg{}).Headers.size(), 1u);
}

TEST(HeadersMsgTest, RefusesShortOrMalformedHeaders) {
  const auto serialized = SampleHeader(1).Serialize();
  const Bytes h(serialized.begin(), serialized.end());
  struct Case {
    Bytes payload;
    const char* error;
  };
  // In the loop case the payload has 96 + 1 + 95 = 192 bytes after the list count, just enough for
  // the check up front, so only a check made again for each header can catch it. In the last case
  // fdd107 is 2001, and all the header bytes are present, so the data is not too short and the cap
  // of 2000 is what refuses it.
  const Case cases[] = {
      // Up front: two headers need 192 bytes after the count.
      {Concat(Hex("02"), Bytes(191, 0)), "headers msg truncated"},
      // In the loop: the second header's trailing count leaves it 95 bytes.
      {Concat(Concat(Concat(Hex("02"), h), Hex("00")), Bytes(95, 0)), "headers msg truncated"},
      // A trailing count that cannot be read.
      {Concat(Concat(Hex("01"), h), Hex("fd01")), "invalid varint encoding"},
      {Bytes{}, "invalid varint encoding"},
      // More than a message may hold, every byte of them there.
      {Concat(Hex("fdd107"), Bytes(2001 * 96, 0)), "headers msg holds 2001 headers, more than 2000"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 hex digits because the largest payload here is over 190,000 bytes.
    SCOPED_TRACE(ToHex(c.payload).substr(0, 40));
    EXPECT_EQ(ErrorOf(DecodeHeadersMsg(c.payload)), c.error);
  }
}

// Counts near 2^64, and counts whose product with the item size wraps to a small number, are
// refused before anything is set aside for them (a reservation of that size would end the test
// program under AddressSanitizer).
TEST(PayloadsTest, HostileCountsInEveryDecoder) {
  const Bytes filler(400, 0);
  struct Case {
    const char* name;
    std::function<std::string(ByteView)> decode;
    std::vector<uint64_t> counts;
    const char* error;
  };
  // Each list ends with the smallest count that the 400 filler bytes cannot hold: 12 items of 36
  // bytes need 432, 13 hashes of 32 need 416, and 5 headers of 96 need 480. The middle values
  // would pass a check that multiplies first, since the wrapped product, 20 for inv, is below 400.
  // Dividing the bytes left by the item size avoids that.
  const Case cases[] = {
      {"inv",
       [](ByteView p) { return ErrorOf(DecodeInvMsg(p)); },
       {~uint64_t{0}, 0x71c71c71c71c71d /* 36 * this wraps to 20 */, 12},
       "inv msg truncated"},
      {"getblocks",
       [](ByteView p) { return ErrorOf(DecodeGetBlocksMsg(p)); },
       {~uint64_t{0}, uint64_t{1} << 59 /* 32 * this wraps to 0 */, 13},
       "getblocks msg truncated"},
      {"getheaders",
       [](ByteView p) { return ErrorOf(DecodeGetHeadersMsg(p)); },
       {~uint64_t{0}, uint64_t{1} << 59, 13},
       "getblocks msg truncated"},
      {"headers",
       [](ByteView p) { return ErrorOf(DecodeHeadersMsg(p)); },
       {~uint64_t{0}, 0x2aaaaaaaaaaaaab /* 96 * this wraps to 32 */, 5},
       "headers msg truncated"},
  };
  for (const Case& c : cases) {
    for (uint64_t count : c.counts) {
      SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(count));
      // Each count is written in the nine-byte form, so even the small ones take the same path
      // through the count reader as the huge ones.
      EXPECT_EQ(c.decode(Concat(Count64(count), filler)), c.error);
    }
  }
}

TEST(TxMsgTest, RefusesHostileCountsWithTheDecodersError) {
  // Version, marker and flag, then an input count near 2^64.
  Bytes payload = Hex("020000000001");
  Append(payload, Count64(~uint64_t{0}));
  payload.resize(payload.size() + 200, 0);
  auto decoded = DecodeTxMsg(payload);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "data too short for deserialization");
  // Whatever the transaction decoder says is passed on unchanged.
  for (const Bytes& bad : {Hex("02000000"), Hex("020000000100"), Hex("0200000000010100")}) {
    SCOPED_TRACE(ToHex(bad));
    auto direct = primitives::DeserializeTx(bad);
    // The direct decoder has to fail first, because the next line reads its error to compare with
    // the one from DecodeTxMsg.
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(ErrorOf(DecodeTxMsg(bad)), direct.error().message());
  }
}

}  // namespace
}  // namespace dvnt::network
