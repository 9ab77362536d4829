// The compact relay's messages and the rebuilding of a block from short ids: round trips, every
// decoder error, the short id's key, and rebuilding with all, some and wrong transactions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/test_chain.h"
#include "network/relay/compact_block.h"
#include "network/relay/partial_block.h"
#include "primitives/varint.h"

namespace dvnt::network {
namespace {

using dvnt::testing::Coin;
using dvnt::testing::TestChain;
using primitives::Block;
using primitives::TxRef;

// A chain with coins to spend, and a block of four payments on its tip.
struct Fixture {
  Fixture() {
    std::vector<Block> funded;
    for (int i = 0; i < 4; ++i) funded.push_back(tc.AddBlock());
    tc.AddBlocks(100);
    for (const Block& b : funded) {
      const Coin coin = TestChain::CoinbaseCoin(b);
      payments.push_back(tc.Spend({coin}, {{coin.output.Value - 1000, tc.minerScript()}}));
    }
    block = tc.BuildBlock(payments);
    for (const TxRef& tx : block.Txs) wtxids.push_back(tx->WTxID());
  }
  TestChain tc;
  std::vector<TxRef> payments;
  Block block;
  std::vector<Hash> wtxids;
};

std::string ErrorOf(const Status& st) { return st ? "ok" : st.error().message(); }
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(CompactBlockTest, MessagesRoundTrip) {
  Fixture f;
  const CmpctBlockMsg cmpct = MakeCompactBlock(f.block, f.wtxids, 42, std::vector<uint32_t>{2});
  ASSERT_EQ(cmpct.Prefilled.size(), 2u);  // the coinbase and position 2
  EXPECT_EQ(cmpct.Prefilled[1].Index, 2u);
  EXPECT_EQ(cmpct.ShortIds.size(), 3u);
  auto decoded = DecodeCmpctBlockMsg(cmpct.Encode());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Header, f.block.Header);
  EXPECT_EQ(decoded->Salt, 42u);
  EXPECT_EQ(decoded->ShortIds, cmpct.ShortIds);
  ASSERT_EQ(decoded->Prefilled.size(), 2u);
  EXPECT_EQ(*decoded->Prefilled[1].Tx, *f.block.Txs[2]);
  EXPECT_EQ(decoded->Encode(), cmpct.Encode());

  const GetBlockTxnMsg ask{Hash{7}, {0, 3, 4, 900}};
  EXPECT_EQ(DecodeGetBlockTxnMsg(ask.Encode()).value(), ask);
  // Differences on the wire: 0, 2, 0, 895.
  EXPECT_EQ(ask.Encode().size(), 32u + 1 + 1 + 1 + 1 + 3);

  const BlockTxnMsg answer{Hash{7}, {f.payments[0], f.payments[3]}};
  auto txs = DecodeBlockTxnMsg(answer.Encode());
  ASSERT_TRUE(txs);
  ASSERT_EQ(txs->Txs.size(), 2u);
  EXPECT_EQ(*txs->Txs[1], *f.payments[3]);

  for (bool push : {false, true}) {
    const Bytes wire = SendCmpctMsg{push, kCompactVersion}.Encode();
    EXPECT_EQ(wire.size(), 9u);
    EXPECT_EQ(DecodeSendCmpctMsg(wire).value(), (SendCmpctMsg{push, kCompactVersion}));
  }
}

TEST(CompactBlockTest, DecodersRefuseWhatNoBlockCouldBe) {
  Fixture f;
  const auto encoded = f.block.Header.Serialize();
  const Bytes header(encoded.begin(), encoded.end());
  auto cmpct = [&](const Bytes& tail) {
    Bytes out = header;
    AppendLE(out, uint64_t{1});  // salt
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  auto varint = [](uint64_t n) { return primitives::EncodeVarIntPub(n); };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes coinbase = f.block.Txs[0]->Serialize();
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  const std::vector<Case> cmpctCases = {
      {"short of the salt", header, "cmpctblock msg truncated"},
      {"ids past the bytes", cmpct(varint(3)), "cmpctblock msg truncated"},
      {"ids past any block", cmpct(varint(kMaxCompactTxs + 1)),
       "cmpctblock holds too many transactions"},
      {"no transaction", cmpct(join({varint(0), varint(0)})), "cmpctblock has no transaction"},
      {"prefilled past the bytes", cmpct(join({varint(0), varint(1000)})),
       "cmpctblock msg truncated"},
      {"index past the count", cmpct(join({varint(0), varint(1), varint(1), coinbase})),
       "cmpctblock index out of range"},
      {"second index wraps", cmpct(join({varint(0), varint(2), varint(0), coinbase,
                                         varint(~uint64_t{0}), coinbase})),
       "cmpctblock index out of range"},
      {"broken transaction", cmpct(join({varint(0), varint(1), varint(0), Bytes(5, 0)})),
       "data too short for deserialization"},
  };
  for (const Case& c : cmpctCases) {
    EXPECT_EQ(ErrorOf(DecodeCmpctBlockMsg(c.payload)), c.want) << c.name;
  }
  const Bytes hash(32, 1);
  const std::vector<Case> otherCases = {
      {"getblocktxn short of the hash", Bytes(31, 0), "getblocktxn msg truncated"},
      {"getblocktxn count past the bytes", join({hash, varint(5), varint(0)}),
       "getblocktxn msg truncated"},
      {"getblocktxn count past any block", join({hash, varint(kMaxCompactTxs + 1)}),
       "getblocktxn asks for too many transactions"},
      {"getblocktxn index past any block", join({hash, varint(1), varint(kMaxCompactTxs)}),
       "getblocktxn index out of range"},
      {"blocktxn count past the bytes", join({hash, varint(5000), coinbase}),
       "blocktxn msg truncated"},
      {"sendcmpct short", Bytes(8, 0), "sendcmpct msg must be 9 bytes"},
      {"sendcmpct mode 2", join({Bytes{2}, Bytes(8, 0)}), "sendcmpct mode 2 is neither 0 nor 1"},
  };
  for (const Case& c : otherCases) {
    std::string got;
    if (c.name.starts_with("getblocktxn")) got = ErrorOf(DecodeGetBlockTxnMsg(c.payload));
    if (c.name.starts_with("blocktxn")) got = ErrorOf(DecodeBlockTxnMsg(c.payload));
    if (c.name.starts_with("sendcmpct")) got = ErrorOf(DecodeSendCmpctMsg(c.payload));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CompactBlockTest, ShortIdsAreKeyedByHeaderAndSalt) {
  Fixture f;
  const Hash& wtxid = f.wtxids[1];
  const ShortIdKey key(f.block.Header, 1);
  EXPECT_LT(key(wtxid), uint64_t{1} << 48);
  EXPECT_EQ(key(wtxid), ShortIdKey(f.block.Header, 1)(wtxid));
  EXPECT_NE(key(wtxid), ShortIdKey(f.block.Header, 2)(wtxid));
  primitives::BlockHeader other = f.block.Header;
  other.Nonce += 1;
  EXPECT_NE(key(wtxid), ShortIdKey(other, 1)(wtxid));
  EXPECT_NE(key(wtxid), key(f.wtxids[2]));
}

TEST(CompactBlockTest, RebuildsFromHeldTransactionsAndAnAnswer) {
  Fixture f;
  const CmpctBlockMsg cmpct = MakeCompactBlock(f.block, f.wtxids, 9);

  // Everything held: the block is rebuilt exactly.
  auto all = PartialBlock::Start(cmpct);
  ASSERT_TRUE(all);
  for (size_t i = 1; i < f.block.Txs.size(); ++i) all->Offer(f.wtxids[i], f.block.Txs[i]);
  EXPECT_TRUE(all->Missing().empty());
  EXPECT_EQ(all->Build().value(), f.block);

  // Two held, two asked for by position; an answer of the wrong length is the sender's fault.
  auto some = PartialBlock::Start(cmpct);
  ASSERT_TRUE(some);
  some->Offer(f.wtxids[1], f.block.Txs[1]);
  some->Offer(f.wtxids[3], f.block.Txs[3]);
  some->Offer(Hash{5}, f.block.Txs[2]);  // not in the block: no short id matches
  EXPECT_EQ(some->Missing(), (std::vector<uint32_t>{2, 4}));
  EXPECT_TRUE(Is(some->Build().error(), ErrReconstruction));
  EXPECT_EQ(ErrorOf(some->Fill({f.block.Txs[2]})), "blocktxn holds 1 transactions for 2 missing");
  ASSERT_TRUE(some->Fill({f.block.Txs[2], f.block.Txs[4]}));
  EXPECT_EQ(some->Build().value(), f.block);

  // A transaction held under a matching id that is not the block's (what a collision gives):
  // the rebuilt block fails its merkle root, which is no fault of the sender's.
  auto wrong = PartialBlock::Start(cmpct);
  ASSERT_TRUE(wrong);
  for (size_t i = 1; i < f.block.Txs.size(); ++i) {
    wrong->Offer(f.wtxids[i], f.block.Txs[i == 2 ? 3 : i]);
  }
  auto built = wrong->Build();
  ASSERT_FALSE(built);
  EXPECT_TRUE(Is(built.error(), ErrReconstruction));
  EXPECT_EQ(built.error().message(),
            "rebuilt block does not match its header: compact block cannot be rebuilt");

  // Two equal short ids cannot be told apart: the block is fetched whole.
  CmpctBlockMsg dup = cmpct;
  dup.ShortIds[1] = dup.ShortIds[0];
  auto twice = PartialBlock::Start(dup);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), ErrReconstruction));
}

}  // namespace
}  // namespace dvnt::network
