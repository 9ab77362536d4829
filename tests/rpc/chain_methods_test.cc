// Chain queries over HTTP: the summary, hashes by height, headers and blocks at every verbosity,
// transactions from the pool and the index, and the difficulty figure.
#include "rpc/chain_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/chain_work.h"
#include "rpc/rpc_fixture.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using rpc::Json;
using util::ToHex;

// At bits 207fffff a block counts for 2 units of work: 2^256 divided by a target of roughly 2^255
// leaves 2 once the fraction is dropped. Genesis alone therefore gives a chainwork ending in 2,
// padded to 64 hex digits.
TEST(ChainMethodsTest, BlockchainInfoOnAFreshChain) {
  RpcHarness h;
  const auto genesis = h.chain().BestHeader();
  // The whole object is compared, so an added, missing or renamed member fails here.
  EXPECT_EQ(h.Result("getblockchaininfo"), Json({{"chain", "testnet"},
                                                 {"blocks", 0},
                                                 {"bestblockhash", ToHex(genesis.Hash())},
                                                 {"difficulty", 1.0},
                                                 {"mediantime", genesis.Timestamp},
                                                 {"chainwork", std::string(63, '0') + "2"},
                                                 {"softforks", Json::array()}}));
  // Two more blocks at the same bits bring the work to 3 * 2 = 6, while blocks reads 2 because
  // genesis has height 0.
  h.tc().AddBlocks(2);
  Json info = h.Result("getblockchaininfo");
  EXPECT_EQ(info["blocks"], 2);
  EXPECT_EQ(info["bestblockhash"], ToHex(h.chain().BestHash()));
  // The expected mediantime is the tip's own timestamp, not a figure taken over several headers.
  EXPECT_EQ(info["mediantime"], h.chain().BestHeader().Timestamp);
  EXPECT_EQ(info["chainwork"], std::string(63, '0') + "6");
}

// The answer is kept while the tip stays and answered from what was kept: byte for byte the
// answer computed afresh, with each request's own id, and never older than the tip.
TEST(ChainMethodsTest, BlockchainInfoIsKeptOnlyWhileTheTipStays) {
  RpcHarness h;
  h.tc().AddBlocks(3);
  auto raw = [&](const std::string& id) {
    return h.client().Post(R"({"id":)" + id + R"(,"method":"getblockchaininfo"})").body;
  };
  const std::string first = raw("1");  // computed, and kept
  // The id comes first in the answer, so everything from the result member onward is the part that
  // must not depend on the request. Ids put in front of it below must give the full answer.
  const std::string result = first.substr(first.find(",\"result\":"));
  for (const std::string id : {"2", R"("a<b")", R"({"deep":[1,{"x":null}]})", "null"}) {
    const std::string again = raw(id);
    EXPECT_EQ(again, "{\"id\":" + rpc::EncodeJSON(Json::parse(id)) + result) << id;
  }
  // A block that does not become the tip leaves the kept answer standing.
  primitives::Block stale = h.tc().BuildBlock({}, nullptr);
  // The block is moved onto genesis as a rival at height 1. That branch holds two blocks' work
  // against the four of the current chain, so it can't take over the tip.
  stale.Header.PreviousHash = h.tc().params().GenesisHash;
  stale.Header.Height = 1;
  TestChain::Finish(stale);
  EXPECT_FALSE(h.chain().ProcessBlock(stale));
  // The same id is used as in the first request, so the two answers can be compared whole.
  EXPECT_EQ(raw("1"), first);
  // A new tip is seen at once.
  h.tc().AddBlock();
  const Json info = h.Result("getblockchaininfo");
  // Three blocks plus the new one make 4; the stale block adds nothing to the height.
  EXPECT_EQ(info["blocks"], 4);
  EXPECT_EQ(info["bestblockhash"], ToHex(h.chain().BestHash()));
  // The first request after the change fills the kept answer again, and this second one must agree
  // with it.
  EXPECT_EQ(h.Result("getblockchaininfo"), info);
}

// Heights go through the lenient number conversion: the string "7" is accepted and 7.6 is cut to
// 7, but a bool is refused. With seven blocks on genesis the valid heights are 0 to 7.
TEST(ChainMethodsTest, BlockHashByHeight) {
  RpcHarness h;
  h.tc().AddBlocks(7);
  const std::string at7 = ToHex(h.chain().BestHash());
  EXPECT_EQ(h.Result("getblockhash", {0}), ToHex(h.tc().params().GenesisHash));
  EXPECT_EQ(h.Result("getblockhash", {"7"}), at7);
  EXPECT_EQ(h.Result("getblockhash", {7.6}), at7);
  EXPECT_EQ(h.Error("getblockhash", {true}),
            (rpc::RpcError{-32602, "invalid height: cannot convert bool to uint64"}));
  EXPECT_EQ(h.Error("getblockhash"), (rpc::RpcError{-32602, "height required"}));
  // Height 8 is one past the tip. The parameter itself is well formed, so the failure carries
  // -32603 from the lookup and not the -32602 used for bad parameters.
  rpc::RpcError missing = h.Error("getblockhash", {8});
  EXPECT_EQ(missing.code, -32603);
  EXPECT_EQ(missing.message, "block not found: get block hash at height 8: key not found");
}

TEST(ChainMethodsTest, BlockAtEachVerbosity) {
  RpcHarness h;
  TestChain& tc = h.tc();
  primitives::Block first = tc.AddBlock();
  // The first block is at height 1, so these take the chain to 101 and the block with the spend
  // lands at 102, the height expected below. They also bury the coinbase before it is spent.
  tc.AddBlocks(100);
  // The output is 1000 units smaller than the coin, and that difference is the fee.
  auto spend = tc.Spend({TestChain::CoinbaseCoin(first)},
                        {{TestChain::CoinbaseCoin(first).output.Value - 1000, tc.minerScript()}});
  primitives::Block block = tc.AddBlock({spend});
  const std::string hash = ToHex(block.Header.Hash());
  // An upper-case hash must find the same block, and the answer must still spell it in lower case.
  const std::string upper = [&] {
    std::string s = hash;
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  // Transactions are listed in block order, the coinbase first and then the spend.
  const Json txids = Json::array({ToHex(block.Txs[0]->TxID()), ToHex(spend->TxID())});
  const Json objects = Json::array({rpc::txToJSON(*block.Txs[0]), rpc::txToJSON(*spend)});

  // Just the value 2, as a number or a string, gives full transaction objects, and 0 or "0" gives
  // the hex. An omitted verbosity, 1, 3 and false all give the ids, so false is not read as 0.
  const struct {
    Json params;
    Json tx;  // null: the block's hex
  } cases[] = {
      {{hash}, txids},        {{hash, 0}, nullptr},  {{hash, 1}, txids},
      {{hash, 2}, objects},   {{hash, 3}, txids},    {{hash, "2"}, objects},
      {{hash, false}, txids}, {{upper, 2}, objects}, {{hash, "0"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Json got = h.Result("getblock", c.params);
    if (c.tx.is_null()) {
      EXPECT_EQ(got, ToHex(block.Serialize()));
      // The hex answer is a bare string without members, so the checks below don't apply to it.
      continue;
    }
    EXPECT_EQ(got["tx"], c.tx);
    EXPECT_EQ(got["ntx"], 2);
    EXPECT_EQ(got["size"], block.Serialize().size());
    EXPECT_EQ(got["hash"], hash);
    EXPECT_EQ(got["height"], 102);
    EXPECT_EQ(got["bits"], "207fffff");
    EXPECT_EQ(got["difficulty"], 1.0);
    EXPECT_EQ(got["previousblockhash"], ToHex(block.Header.PreviousHash));
    EXPECT_FALSE(got.contains("nextblockhash"));  // the tip
  }
  // A block below the tip names the next one.
  EXPECT_EQ(h.Result("getblock", {ToHex(first.Header.Hash())})["nextblockhash"],
            ToHex(h.chain().GetBlockHashAtHeight(2).value()));

  EXPECT_EQ(h.Error("getblock"), (rpc::RpcError{-32602, "hash required"}));
  // Dropping one digit leaves 63, which is refused as hex before any block is looked up.
  EXPECT_EQ(h.Error("getblock", {hash.substr(1)}),
            (rpc::RpcError{-32602, "invalid hex: odd length hex string"}));
  EXPECT_EQ(h.Error("getblock", {7}), (rpc::RpcError{-32602, "expected string, got float64"}));
  // This hash has the right form but belongs to no block, so the code changes from -32602 to
  // -32603.
  rpc::RpcError unknown = h.Error("getblock", {std::string(64, '0')});
  EXPECT_EQ(unknown.code, -32603);
  EXPECT_THAT(unknown.message, ::testing::StartsWith("block not found: get block header 0000"));
}

TEST(ChainMethodsTest, BlockHeader) {
  RpcHarness h;
  primitives::Block block = h.tc().AddBlock();
  const std::string hash = ToHex(block.Header.Hash());
  const std::string header_hex = ToHex(block.Header.Serialize());
  // The verbose header is matched as a whole, which also proves that the tip carries no
  // nextblockhash member.
  const Json verbose = {{"hash", hash},
                        {"height", 1},
                        {"version", 1},
                        {"previousblockhash", ToHex(block.Header.PreviousHash)},
                        {"merkleroot", ToHex(block.Header.MerkleRoot)},
                        {"time", block.Header.Timestamp},
                        {"bits", "207fffff"},
                        {"nonce", block.Header.Nonce},
                        {"difficulty", 1.0}};
  EXPECT_EQ(h.Result("getblockheader", {hash}), verbose);  // the tip: no nextblockhash
  EXPECT_EQ(h.Result("getblockheader", {hash, true}), verbose);
  // Omitting the flag gives the object, but a flag that is no boolean, such as "true", gives the
  // hex. Omission and failed conversion thus end differently, and merging the two paths would
  // break one of these lines.
  EXPECT_EQ(h.Result("getblockheader", {hash, false}), header_hex);
  EXPECT_EQ(h.Result("getblockheader", {hash, "false"}), header_hex);
  EXPECT_EQ(h.Result("getblockheader", {hash, "true"}), header_hex);  // strings are not booleans
  EXPECT_EQ(h.Result("getblockheader", {hash, 0}), header_hex);
  Json genesis = h.Result("getblockheader", {ToHex(h.tc().params().GenesisHash)});
  // Genesis is now below the tip, so it names the block added above as its successor.
  EXPECT_EQ(genesis["nextblockhash"], hash);
  EXPECT_EQ(h.Error("getblockheader", {std::string(64, '0')}).code, -32603);
}

TEST(ChainMethodsTest, RawTransactionFromPoolAndIndex) {
  RpcHarness h;
  TestChain& tc = h.tc();
  primitives::Block first = tc.AddBlock();
  primitives::Block second = tc.AddBlock();
  // Two blocks and these 99 put the tip at 101, so the second coinbase, from height 2, is 100
  // blocks deep when it is mined into block 102.
  tc.AddBlocks(99);
  const auto coinbase = first.Txs[0];
  const std::string cb_id = ToHex(coinbase->TxID());

  // The coinbase, from the index: its one input shows coinbase in place of scriptsig.
  EXPECT_EQ(h.Result("getrawtransaction", {cb_id}), ToHex(coinbase->Serialize()));
  Json cb = h.Result("getrawtransaction", {cb_id, 1});
  EXPECT_EQ(cb["blockhash"], ToHex(first.Header.Hash()));
  ASSERT_EQ(cb["vin"].size(), 1u);
  // A coinbase input refers to no earlier output: its txid is all zeros and its vout is the
  // largest 32-bit number, 4294967295.
  EXPECT_EQ(cb["vin"][0], Json({{"txid", std::string(64, '0')},
                                {"vout", 4294967295u},
                                {"coinbase", ToHex(coinbase->Inputs[0].ScriptSig)},
                                {"sequence", 4294967295u}}));
  EXPECT_EQ(cb["vout"][0],
            Json({{"value", 50.0}, {"n", 0}, {"scriptpubkey", ToHex(tc.minerScript())}}));
  EXPECT_EQ(cb["size"], coinbase->TotalSize());
  EXPECT_EQ(cb["locktime"], 0);
  EXPECT_EQ(cb["version"], 1);

  // A pooled transaction comes from the pool, without blockhash, and shows scriptsig.
  testing::Coin coin = TestChain::CoinbaseCoin(second);
  auto spend = tc.Spend({coin}, {{coin.output.Value - 1500, tc.minerScript()}});
  // The fee handed to the pool equals the 1500 units held back from the output above.
  ASSERT_TRUE(h.pool().Add(spend, 1500));
  Json pooled = h.Result("getrawtransaction", {ToHex(spend->TxID()), true});
  EXPECT_FALSE(pooled.contains("blockhash"));
  EXPECT_EQ(pooled["vin"][0]["scriptsig"], ToHex(spend->Inputs[0].ScriptSig));
  EXPECT_FALSE(pooled["vin"][0].contains("coinbase"));
  // Values are shown in coins, units divided by 1e8: 4999998500 units would read 49.999985. The
  // same division on doubles is done here so that exact equality holds.
  EXPECT_EQ(pooled["vout"][0]["value"], static_cast<double>(coin.output.Value - 1500) / 1e8);

  // Once mined, the index has it too; the pool's copy still wins while pooled (here the block
  // connects without the pool being told, which block acceptance otherwise does at once).
  h.chain().SetConnectHook(nullptr);
  // The hook has to be cleared before this block connects. Otherwise the pool would drop the
  // transaction at once, and the next check would see the index's answer with a blockhash.
  tc.AddBlock({spend});
  EXPECT_FALSE(h.Result("getrawtransaction", {ToHex(spend->TxID()), 1}).contains("blockhash"));
  // Removing the block's transactions by hand does what the hook was kept from doing, so the same
  // request now falls through to the index.
  h.pool().RemoveBlock(h.chain().GetBlock(h.chain().BestHash()).value());
  EXPECT_EQ(h.Result("getrawtransaction", {ToHex(spend->TxID()), 1})["blockhash"],
            ToHex(h.chain().BestHash()));

  // An id found in neither pool nor index has its own code, -5, unlike the -32603 of an unknown
  // block.
  EXPECT_EQ(h.Error("getrawtransaction", {std::string(64, 'f')}),
            (rpc::RpcError{-5, "transaction not found"}));
  EXPECT_EQ(h.Error("getrawtransaction"), (rpc::RpcError{-32602, "txid required"}));
}

TEST(ChainMethodsTest, Difficulty) {
  // The figure is the target of 207fffff divided by the target of the given bits. An exponent one
  // lower makes the target 256 times smaller, hence 256.0, and a mantissa cut to 3fffff gives just
  // over 2.
  EXPECT_EQ(rpc::bitsToFloat64(0x207FFFFF), 1.0);
  EXPECT_EQ(rpc::bitsToFloat64(0x1f7FFFFF), 256.0);
  EXPECT_EQ(rpc::bitsToFloat64(0x203FFFFF), 0x7FFFFF / static_cast<double>(0x3FFFFF));
  // A zero target yields 0 and not a division by zero.
  EXPECT_EQ(rpc::bitsToFloat64(0), 0.0);
  // The mantissa's top bit is a sign, so 800001 stands for minus 1 and the result is -8388607.
  EXPECT_EQ(rpc::bitsToFloat64(0x20800001), -0.0 - 0x7FFFFF / 1.0);  // the sign bit
  // The ratio is about 2.15 billion, so the lower bound leaves room without fixing the exact
  // float.
  EXPECT_GT(rpc::bitsToFloat64(0x1d00ffff), 1e9);

  // The nearest float, ties to even, not a truncation.
  mpz_class v = (mpz_class(1) << 100) + (mpz_class(1) << 47) + 1;  // just above a half-way point
  // A double has 53 significant bits, so near 2^100 neighbours are 2^48 apart and the half-way
  // point is 2^47. One unit above it must round up, where truncation would stay at 2^100.
  EXPECT_EQ(rpc::ToFloat64(v), std::ldexp(1.0, 100) + std::ldexp(1.0, 48));
  mpz_class tie = (mpz_class(1) << 100) + (mpz_class(1) << 47);  // exactly half-way: even wins
  EXPECT_EQ(rpc::ToFloat64(tie), std::ldexp(1.0, 100));
  // Rounding works on the magnitude, so changing the sign changes nothing else.
  EXPECT_EQ(rpc::ToFloat64(-v), -rpc::ToFloat64(v));
  EXPECT_EQ(rpc::PaddedHex(chain::compactWork(0x207FFFFF)), std::string(63, '0') + "2");
}

}  // namespace
}  // namespace dvnt::testing
