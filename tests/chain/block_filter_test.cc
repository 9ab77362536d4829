// Block filters: the Golomb-Rice bit stream against an independent encoder and decoder, item
// selection (duplicates, empty scripts, spent scripts), the count-versus-range rule when hashed
// values collide, and the filter header chain.
#include "chain/block_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/hash.h"
#include "crypto/siphash.h"
#include "primitives/coinbase.h"
#include "util/compact_size.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {


__extension__ typedef unsigned __int128 u128;

Bytes Script(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// ---- 128-bit product ------------------------------------------------------------------------

TEST(MulU64Test, FullProductHalves) {
  struct Case {
    uint64_t a, b, hi, lo;
  };
  const uint64_t max = ~uint64_t{0};
  const Case cases[] = {
      {0, max, 0, 0},
      {max, max, max - 1, 1},
      {uint64_t{1} << 63, 2, 1, 0},
      {0x123456789abcdef0ULL, 784931, 0xda09, 0x50c83fb72dd8dad0ULL},
  };
  for (const Case& c : cases) {
    const mulResult r = mulU64(c.a, c.b);
    EXPECT_EQ(r.Hi, c.hi) << c.a << " * " << c.b;
    EXPECT_EQ(r.Lo, c.lo) << c.a << " * " << c.b;
    EXPECT_EQ(mulShift64(c.a, c.b), c.hi);
  }
}

// ---- Independent Golomb-Rice coding for the expectations ------------------------------------

// The code of x as '0'/'1' characters: q one-bits, a zero bit, 19 remainder bits MSB first.
std::string RiceBits(uint64_t x) {
  std::string bits(x >> 19, '1');
  bits += '0';
  for (int i = 18; i >= 0; --i) bits += ((x >> i) & 1) ? '1' : '0';
  return bits;
}

// Packs '0'/'1' characters into bytes, most significant bit first, zero padded.
Bytes PackBits(std::string_view bits) {
  Bytes out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

TEST(GolombRiceTest, EncodesQuotientAndRemainderMsbFirst) {
  // Single values (including quotients past 64 ones) and a run that crosses many byte boundaries.
  const std::vector<std::vector<uint64_t>> runs = {
      {0},
      {1},
      {(uint64_t{1} << 19) - 1},
      {uint64_t{1} << 19},
      {(uint64_t{130} << 19) | 12345},
      {0, 7, (uint64_t{3} << 19) | 0x5A5A5, 1, (uint64_t{64} << 19), 0x7FFFF},
  };
  for (const auto& run : runs) {
    bitWriter w;
    std::string bits;
    for (uint64_t x : run) {
      encodeGolombRice(w, x);
      bits += RiceBits(x);
    }
    EXPECT_EQ(util::ToHex(w.Bytes()), util::ToHex(PackBits(bits))) << "first value " << run[0];
  }
}

TEST(GolombRiceTest, WriterKeepsPrefixAndStartsOnFreshByte) {
  bitWriter w(Bytes{0xAB, 0xCD});
  w.writeBit(true);
  w.writeBits(0x3, 2);
  EXPECT_EQ(std::move(w).Bytes(), (Bytes{0xAB, 0xCD, 0xE0}));
}

// Reads a filter back: the CompactSize count, then that many Golomb-Rice coded differences.
// Fails the test when the stream ends early or its padding is not zero.
std::vector<uint64_t> DecodeFilter(const Bytes& filter) {
  auto count = util::DecodeCompactSize(filter);
  EXPECT_TRUE(count.has_value());
  if (!count) return {};
  const ByteView stream = ByteView(filter).subspan(count->second);
  size_t pos = 0;
  bool overrun = false;
  auto bit = [&]() -> unsigned {
    if (pos >= stream.size() * 8) {
      overrun = true;
      return 0;
    }
    const unsigned b = (stream[pos / 8] >> (7 - pos % 8)) & 1;
    ++pos;
    return b;
  };
  std::vector<uint64_t> values;
  uint64_t prev = 0;
  for (uint64_t i = 0; i < count->first && !overrun; ++i) {
    uint64_t q = 0;
    while (bit() == 1 && !overrun) ++q;
    uint64_t r = 0;
    for (int j = 0; j < 19; ++j) r = (r << 1) | bit();
    prev += (q << 19) | r;
    values.push_back(prev);
  }
  EXPECT_FALSE(overrun) << "bit stream ended early";
  EXPECT_EQ(stream.size(), (pos + 7) / 8) << "bytes left after the last code";
  while (pos < stream.size() * 8) EXPECT_EQ(bit(), 0u) << "padding bit " << pos;
  return values;
}

// ---- Blocks ---------------------------------------------------------------------------------

primitives::BlockHeader TestHeader(uint64_t nonce = 42) {
  primitives::BlockHeader h;
  h.Version = 1;
  h.PreviousHash.fill(0x11);
  h.MerkleRoot.fill(0x22);
  h.Timestamp = 1700000000;
  h.Bits = 0x1d00ffff;
  h.Nonce = nonce;
  h.Height = 7;
  return h;
}

primitives::TxRef TxPaying(std::vector<Bytes> scripts) {
  primitives::Transaction tx;
  tx.Version = 1;
  tx.Inputs.push_back(primitives::TxInput{{Hash{}, 0}, {}, 0xFFFFFFFF, {}});
  tx.Inputs[0].PreviousOutput.TxID.fill(0x33);
  for (auto& s : scripts) tx.Outputs.push_back(primitives::TxOutput{1000, std::move(s)});
  return std::make_shared<const primitives::Transaction>(std::move(tx));
}

// The filter key depends on the header alone (the merkle root is not recomputed here), so blocks
// built on the same header share a key and their filters compare directly.
primitives::Block BlockWith(std::vector<std::vector<Bytes>> txOutputs,
                            const primitives::BlockHeader& header = TestHeader()) {
  primitives::Block block;
  block.Header = header;
  block.Txs.push_back(std::make_shared<const primitives::Transaction>(
      primitives::NewCoinbaseTx(header.Height, 5000, {}, 0)));
  for (auto& outs : txOutputs) block.Txs.push_back(TxPaying(std::move(outs)));
  return block;
}

// The value an item maps to, computed here from the block hash with a plain 128-bit product.
uint64_t ItemValue(const primitives::BlockHeader& header, const Bytes& item, uint64_t n) {
  const Hash h = header.Hash();
  const uint64_t sip =
      crypto::siphash24(ReadLE<uint64_t>(h.data()), ReadLE<uint64_t>(h.data() + 8), item);
  return static_cast<uint64_t>((static_cast<u128>(sip) * (n * 784931)) >> 64);
}

TEST(BlockFilterTest, BlocksWithoutItemsGiveSingleZeroByte) {
  // The coinbase alone with its empty output script; a block without transactions; empty spent
  // scripts and empty output scripts elsewhere in the block.
  const Bytes zero{0x00};
  EXPECT_EQ(BuildBlockFilter(BlockWith({}), {}), zero);

  primitives::Block none;
  none.Header = TestHeader();
  EXPECT_EQ(BuildBlockFilter(none, {}), zero);

  const std::vector<Bytes> emptySpent = {Bytes{}, Bytes{}};
  EXPECT_EQ(BuildBlockFilter(BlockWith({{Bytes{}, Bytes{}}}), emptySpent), zero);
}

TEST(BlockFilterTest, OneItemIsCountOneAndRiceCodeOfItsValue) {
  const primitives::BlockHeader header = TestHeader();
  const Bytes script =
      Script({0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  const uint64_t v = ItemValue(header, script, 1);

  Bytes want{0x01};
  Append(want, PackBits(RiceBits(v)));
  ASSERT_GE(want.size(), 4u);  // count byte and at least 20 bits of stream

  EXPECT_EQ(util::ToHex(BuildBlockFilter(BlockWith({{script}}, header), {})), util::ToHex(want));
  // The same script arriving only as a spent script is the same single item.
  const std::vector<Bytes> spent = {script};
  EXPECT_EQ(util::ToHex(BuildBlockFilter(BlockWith({}, header), spent)), util::ToHex(want));
}

TEST(BlockFilterTest, RepeatedScriptsCountOnce) {
  const Bytes a = Script({0x51, 0x20, 0xAA});
  const Bytes b = Script({0x6A, 0x04, 0xDE, 0xAD, 0xBE, 0xEF});  // OP_RETURN scripts are items
  const Bytes once = BuildBlockFilter(BlockWith({{a}}), {});

  // Paid twice in one transaction, paid in two transactions, and paid then spent: n stays 1.
  EXPECT_EQ(BuildBlockFilter(BlockWith({{a, a}}), {}), once);
  EXPECT_EQ(BuildBlockFilter(BlockWith({{a}, {a}}), {}), once);
  const std::vector<Bytes> spentA = {a, a};
  EXPECT_EQ(BuildBlockFilter(BlockWith({{a}}), spentA), once);

  // Two distinct items: n = 2 however often each appears.
  const std::vector<Bytes> spentAB = {b, a, b};
  const Bytes two = BuildBlockFilter(BlockWith({{a, b}}), {});
  EXPECT_EQ(BuildBlockFilter(BlockWith({{b}, {a, b}}), spentAB), two);
  EXPECT_EQ(DecodeFilter(two).size(), 2u);
}

TEST(BlockFilterTest, ManyItemsDecodeToSortedHashedValues) {
  const primitives::BlockHeader header = TestHeader(9001);
  // Outputs across several transactions (a few repeated), spent scripts (some repeated, some also
  // outputs, some empty), and scripts of different lengths.
  std::vector<std::vector<Bytes>> outputs(4);
  std::vector<Bytes> spent;
  std::vector<Bytes> distinct;
  for (uint8_t i = 0; i < 120; ++i) {
    Bytes s(1 + i % 40, i);
    s[0] = static_cast<uint8_t>(0x50 + i % 3);
    distinct.push_back(s);
    outputs[i % 4].push_back(s);
    if (i % 5 == 0) outputs[(i + 1) % 4].push_back(s);
    if (i % 7 == 0) spent.push_back(s);
  }
  for (uint8_t i = 0; i < 30; ++i) {
    Bytes s(25, i);
    s[0] = 0x76;
    distinct.push_back(s);
    spent.push_back(s);
    spent.push_back(Bytes{});
    if (i % 2 == 0) spent.push_back(s);
  }

  std::vector<uint64_t> want;
  for (const Bytes& s : distinct) want.push_back(ItemValue(header, s, distinct.size()));
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());

  const Bytes filter = BuildBlockFilter(BlockWith(outputs, header), spent);
  EXPECT_EQ(DecodeFilter(filter), want);
}

TEST(BlockFilterTest, CollidingValuesAreStoredOnceWithRangeFromItemCount) {
  // Look for two distinct scripts whose values collide in a two-item filter of this header.
  const primitives::BlockHeader header = TestHeader(77);
  std::unordered_map<uint64_t, uint32_t> seen;
  Bytes first, second;
  for (uint32_t i = 0; i < 200000 && first.empty(); ++i) {
    Bytes s{0x52};
    AppendLE(s, i);
    const uint64_t v = ItemValue(header, s, 2);
    auto [it, inserted] = seen.emplace(v, i);
    if (!inserted) {
      first = Bytes{0x52};
      AppendLE(first, it->second);
      second = s;
    }
  }
  ASSERT_FALSE(first.empty()) << "no colliding pair found";

  // N = 1 is written, but the value was mapped onto 2 * M, not 1 * M.
  const uint64_t v = ItemValue(header, first, 2);
  Bytes want{0x01};
  Append(want, PackBits(RiceBits(v)));
  const Bytes filter = BuildBlockFilter(BlockWith({{first}}, header), std::vector<Bytes>{second});
  EXPECT_EQ(util::ToHex(filter), util::ToHex(want));
  EXPECT_NE(v, ItemValue(header, first, 1));
}

TEST(BlockFilterTest, KeyComesFromBlockHash) {
  const Bytes s = Script({0x51, 0x20, 0x01});
  EXPECT_NE(BuildBlockFilter(BlockWith({{s}}, TestHeader(1)), {}),
            BuildBlockFilter(BlockWith({{s}}, TestHeader(2)), {}));
}

TEST(FilterHeaderTest, ChainsSingleSha256OfHashThenPrevious) {
  const Bytes filter = BuildBlockFilter(BlockWith({{Script({0x51})}}), {});
  const Hash fh = crypto::SHA256(filter);
  EXPECT_EQ(FilterHash(filter), fh);

  // The first block chains from 32 zero bytes.
  Bytes zeroChain(fh.begin(), fh.end());
  zeroChain.resize(64, 0);
  EXPECT_EQ(FilterHeader(FilterHash(filter), Hash{}), crypto::SHA256(zeroChain));

  // The filter hash comes first, the previous header second.
  Hash prev;
  for (size_t i = 0; i < prev.size(); ++i) prev[i] = static_cast<uint8_t>(0xC0 + i);
  Bytes chained(fh.begin(), fh.end());
  Append(chained, prev);
  EXPECT_EQ(FilterHeader(fh, prev), crypto::SHA256(chained));
}

}  // namespace
}  // namespace dvnt::chain
