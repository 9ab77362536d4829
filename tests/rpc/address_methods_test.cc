// Addresses, filters and snapshots over HTTP: address validation and lookups, compact filters with
// their header chain and checkpoints, a snapshot dumped by one node and loaded by another, and the
// same answers whatever the UTXO set's cache holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "chain/block_filter.h"
#include "chain/coins_scenario.h"
#include "chain/snapshot.h"
#include "chain/validation.h"
#include "crypto/base58.h"
#include "crypto/hash.h"
#include "primitives/script.h"
#include "rpc/rpc_fixture.h"
#include "storage/keys.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using primitives::Block;
using rpc::Json;
using rpc::RpcError;
using util::ToHex;

constexpr Hash20 kOther = {0x0B, 0x0B};

// The version is a parameter because the test with mainnet-like parameters builds its addresses
// with 50.
std::string Address(const Hash20& hash, uint8_t version = 111) {
  return crypto::Base58CheckEncode(version, hash);
}

// Works because the miner is paid by a P2PKH script; value() throws if that ever changes.
Hash20 MinerHash(const TestChain& tc) {
  return primitives::ExtractP2PKHHash(tc.minerScript()).value();
}

// A hash in capitals names the same block but is different text, which shows whether a reply
// echoes the caller's string or formats the hash anew.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

// A block on the tip whose coinbase pays its first output to script instead of the miner.
Block CoinbaseTo(TestChain& tc, const Bytes& script) {
  Block b = tc.BuildBlock({}, nullptr, [&](Block& blk) {
    // The coinbase is held as a shared const object, so it is copied, changed and put back as a
    // new one.
    primitives::Transaction cb = *blk.Txs[0];
    cb.Outputs[0].ScriptPubKey = script;
    blk.Txs[0] = std::make_shared<const primitives::Transaction>(std::move(cb));
  });
  // Also checks that the altered block is still valid; otherwise the callers would be querying a
  // chain without it.
  EXPECT_TRUE(tc.chain().ProcessBlock(b).has_value());
  return b;
}

// Text that is no Base58Check address of a 20-byte hash, with the reason the lookups give.
struct BadAddress {
  const char* name;
  std::string text;
  std::string reason;
};

std::vector<BadAddress> BadAddresses() {
  std::string bad_checksum = Address(kOther);
  // Picking between two letters guarantees a change whatever the address ended in. Both belong to
  // the Base58 alphabet, so the text still decodes and fails on its checksum.
  bad_checksum.back() = bad_checksum.back() == 'a' ? 'b' : 'a';
  // Text with characters outside the alphabet gets the same "too short" as the empty string. The
  // 21-byte payload has a valid checksum and is refused later, for its length.
  return {
      {"empty", "", "invalid address: base58check: too short"},
      {"outside the alphabet", "0OIl0OIl0OIl", "invalid address: base58check: too short"},
      {"bad checksum", bad_checksum, "invalid address: base58check: invalid checksum"},
      {"21-byte payload", crypto::Base58CheckEncode(111, Bytes(21, 7)),
       "invalid address: expected 20-byte pubkey hash"},
      {"markup characters", "<script>&", "invalid address: base58check: too short"},
  };
}

TEST(AddressMethodsTest, ValidateAddressAnswersEveryString) {
  RpcHarness h;
  const std::string good = Address(kOther);
  EXPECT_EQ(h.Result("validateaddress", {good}),
            Json({{"isvalid", true},
                  {"address", good},
                  {"scriptPubKey", ToHex(primitives::P2PKHScript(kOther))},
                  {"ismine", false},
                  {"iswatchonly", false},
                  {"isscript", false}}));
  // The version byte is not the network's business here.
  EXPECT_EQ(h.Result("validateaddress", {Address(kOther, 50)})["isvalid"], true);
  // Malformed text is an ordinary answer here, without a reason; the lookups turn the same strings
  // into errors.
  for (const BadAddress& c : BadAddresses()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.Result("validateaddress", {c.text}),
              Json({{"isvalid", false}, {"address", c.text}}));
  }
  // Errors are left for a parameter that is missing or not a string.
  EXPECT_EQ(h.Error("validateaddress"), (RpcError{-32602, "address required"}));
  EXPECT_EQ(h.Error("validateaddress", {5}), (RpcError{-32602, "address must be a string"}));
}

TEST(AddressMethodsTest, AddressParameterErrorsOfTheLookups) {
  RpcHarness h;
  // The three lookups must refuse a bad address alike: missing, of the wrong type, or undecodable,
  // in which case the message carries the decoder's reason.
  for (const char* method : {"getaddresstransactions", "getaddressutxos", "getaddressbalance"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(h.Error(method), (RpcError{-32602, "address required"}));
    EXPECT_EQ(h.Error(method, {Json::array()}), (RpcError{-32602, "address must be a string"}));
    for (const BadAddress& c : BadAddresses()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(h.Error(method, {c.text}), (RpcError{-32602, c.reason}));
    }
  }
}

TEST(AddressMethodsTest, TransactionsNewestFirstWithTheirAmounts) {
  RpcHarness h;
  TestChain& tc = h.tc();
  const std::string miner = Address(MinerHash(tc));
  const std::string other = Address(kOther);
  Block first = tc.AddBlock();
  // A coinbase output has to mature before it can be spent. These blocks bring the tip from height
  // 1 to 101, so the spend goes into block 102.
  tc.AddBlocks(100);
  // A spend from the miner: half to kOther, the rest back to the miner in two outputs.
  const int64_t value = TestChain::CoinbaseCoin(first).output.Value;
  // The outputs add up to about seven eighths of the input. The remaining eighth goes to the fee,
  // though the entry expected below for kOther has a fee of 0.0.
  auto spend =
      tc.Spend({TestChain::CoinbaseCoin(first)}, {{value / 2, primitives::P2PKHScript(kOther)},
                                                  {value / 4, tc.minerScript()},
                                                  {value / 8, tc.minerScript()}});
  Block with_spend = tc.AddBlock({spend});
  tc.AddBlocks(2);  // best height 104

  Json to_other = h.Result("getaddresstransactions", {other});
  ASSERT_EQ(to_other.size(), 1u);
  // Confirmations count the containing block itself: 104 - 102 + 1 = 3. The amount is computed
  // from whole atoms by one division, so the doubles can be compared exactly.
  EXPECT_EQ(to_other[0], Json({{"txid", ToHex(spend->TxID())},
                               {"type", "received"},
                               {"amount", static_cast<double>(value / 2) / 1e8},
                               {"fee", 0.0},
                               {"address", other},
                               {"blockhash", ToHex(with_spend.Header.Hash())},
                               {"height", 102},
                               {"confirmations", 3},
                               {"status", "confirmed"},
                               {"timestamp", with_spend.Header.Timestamp}}));

  // Height 102 holds the coinbase and the spend, in either order; the spend counts only its
  // outputs to the miner.
  Json mine = h.Result("getaddresstransactions", {miner, 4});
  // Four entries end exactly with the pair at height 102: heights 104, 103, 102 and 102.
  ASSERT_EQ(mine.size(), 4u);
  EXPECT_EQ(mine[0]["height"], 104);
  EXPECT_EQ(mine[0]["type"], "coinbase");
  EXPECT_EQ(mine[0]["confirmations"], 1);
  EXPECT_EQ(mine[1]["height"], 103);
  std::map<std::string, Json> at102;
  for (int i : {2, 3}) {
    EXPECT_EQ(mine[i]["height"], 102);
    at102[mine[i]["txid"].get<std::string>()] = mine[i];
  }
  ASSERT_EQ(at102.count(ToHex(spend->TxID())), 1u);
  ASSERT_EQ(at102.count(ToHex(with_spend.Txs[0]->TxID())), 1u);
  // The spend gives one entry, not one for each output: its two outputs to the miner are added
  // together, and the miner's coin that it consumed is not subtracted.
  EXPECT_EQ(at102[ToHex(spend->TxID())]["type"], "received");
  EXPECT_EQ(at102[ToHex(spend->TxID())]["amount"],
            static_cast<double>(value / 4 + value / 8) / 1e8);
  EXPECT_EQ(at102[ToHex(with_spend.Txs[0]->TxID())]["type"], "coinbase");

  // 105 entries: the limit falls back to 50 unless it converts to a positive number.
  const struct {
    // The 105 are the coinbases of heights 1 to 104 and the spend. Values that convert are cut to
    // a whole number, so "7" and 7.9 both mean 7, and a limit above the number of entries returns
    // them all.
    Json params;
    size_t want;
  } cases[] = {
      {{miner}, 50},       {{miner, -5}, 50}, {{miner, 0}, 50},  {{miner, "x"}, 50},
      {{miner, true}, 50}, {{miner, "7"}, 7}, {{miner, 7.9}, 7}, {{miner, 500}, 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Json got = h.Result("getaddresstransactions", c.params);
    ASSERT_EQ(got.size(), c.want);
    EXPECT_EQ(got[0]["height"], 104);
    // Heights fall by one per entry except that 102 appears twice, so from the fourth entry on the
    // height is one higher than the position suggests. With 7 entries they run 104, 103, 102, 102,
    // 101, 100, 99, and 104 - 7 + 2 = 99.
    EXPECT_EQ(got[c.want - 1]["height"], 104 - static_cast<int>(c.want) + 2);
  }
  // An address without history gives an empty list, not an error.
  EXPECT_EQ(h.Result("getaddresstransactions", {Address(Hash20{0x01})}), Json::array());
}

// On a network with an administration fee the coinbase pays two addresses: each sees only its own
// output, unless both outputs pay the same address.
TEST(AddressMethodsTest, CoinbaseAmountIsTheQueriedAddressesOutputsOnly) {
  chain::ChainParams mainnet_like = chain::MainnetParams();
  // The mainnet parameters supply the administration fee. Their proof-of-work target is replaced
  // by a very easy one so that the test can mine its own blocks.
  mainnet_like.GenesisBits = mainnet_like.PowLimitBits = 0x207fffff;
  RpcHarness h({.params = mainnet_like});
  TestChain& tc = h.tc();
  const Bytes admin = tc.params().AdminScript();
  ASSERT_FALSE(admin.empty());
  const int64_t fee = tc.params().AdminFeeAtoms;
  Block plain = tc.AddBlock();
  // Block 2 pays the admin address twice: through its redirected first output and through the fee
  // output.
  Block to_admin = CoinbaseTo(tc, admin);
  // Taken at height 2 but used for block 1 as well, so the expectations below need both heights to
  // pay the same subsidy.
  const int64_t subsidy = chain::BlockSubsidy(2, tc.params());

  Json miner = h.Result("getaddresstransactions", {Address(MinerHash(tc), 50)});
  // The miner is left with block 1 alone, where it received the subsidy less the fee.
  ASSERT_EQ(miner.size(), 1u);
  EXPECT_EQ(miner[0]["txid"], ToHex(plain.Txs[0]->TxID()));
  EXPECT_EQ(miner[0]["type"], "coinbase");
  EXPECT_EQ(miner[0]["amount"], static_cast<double>(subsidy - fee) / 1e8);

  const Hash20 admin_hash = primitives::ExtractP2PKHHash(admin).value();
  Json to_admin_list = h.Result("getaddresstransactions", {Address(admin_hash, 50)});
  // Newest first: block 2 with both outputs added up to the full subsidy, then block 1 with the
  // fee alone. Any older entries are left unchecked.
  ASSERT_GE(to_admin_list.size(), 2u);
  EXPECT_EQ(to_admin_list[0]["txid"], ToHex(to_admin.Txs[0]->TxID()));
  EXPECT_EQ(to_admin_list[0]["amount"], static_cast<double>(subsidy) / 1e8);
  EXPECT_EQ(to_admin_list[1]["txid"], ToHex(plain.Txs[0]->TxID()));
  EXPECT_EQ(to_admin_list[1]["amount"], static_cast<double>(fee) / 1e8);
}

TEST(AddressMethodsTest, UnspentOutputsAndBalance) {
  RpcHarness h;
  TestChain& tc = h.tc();
  const std::string miner = Address(MinerHash(tc));
  tc.AddBlocks(3);
  auto utxos = tc.chain().utxoSet().GetUTXOsByAddress(MinerHash(tc)).value();
  ASSERT_EQ(utxos.size(), 3u);
  Json want = Json::array();
  int64_t total = 0;
  // The expected list keeps the order in which the UTXO set returns the outputs, so the reply has
  // to keep it too. With the tip at 3, the output of block 1 has 3 - 1 + 1 = 3 confirmations and
  // that of block 3 has 1.
  for (const chain::UTXO& u : utxos) {
    want.push_back({{"txid", ToHex(u.TxID)},
                    {"vout", u.Index},
                    {"value", static_cast<double>(u.Value) / 1e8},
                    {"value_atoms", u.Value},
                    {"height", u.Height},
                    {"confirmations", 3 - u.Height + 1}});
    total += u.Value;
  }
  EXPECT_EQ(h.Result("getaddressutxos", {miner}), want);
  EXPECT_EQ(h.Result("getaddressbalance", {miner}),
            Json({{"address", miner},
                  {"balance", static_cast<double>(total) / 1e8},
                  {"balance_atoms", total}}));

  const std::string empty = Address(kOther);
  // An address that owns nothing is no error: the list is empty and the balance is zero.
  EXPECT_EQ(h.Result("getaddressutxos", {empty}), Json::array());
  EXPECT_EQ(h.Result("getaddressbalance", {empty}),
            Json({{"address", empty}, {"balance", 0.0}, {"balance_atoms", 0}}));
}

TEST(FilterMethodsTest, StoredFilterOrOneBuiltForABlockWithout) {
  RpcHarness h;
  TestChain& tc = h.tc();
  // Taken before any block is added, because the side block further down needs genesis as its
  // parent.
  const primitives::BlockHeader genesis = tc.chain().BestHeader();
  Block main1 = tc.AddBlock();
  // Makes the main chain two blocks long, so that a single side block on genesis has less work and
  // does not become the tip.
  tc.AddBlock();
  const Hash hash = main1.Header.Hash();
  const Json stored = {{"filter", ToHex(tc.chain().GetBlockFilter(hash).value())},
                       {"blockhash", ToHex(hash)},
                       {"header", ToHex(tc.chain().GetFilterHeader(hash).value())}};
  const struct {
    // An empty, null or numeric filter type is treated as basic, while another name is refused,
    // and so is "Basic", since case counts. The hash with its first two digits removed is valid
    // hex but one byte short.
    Json params;
    Json want;  // the answer, or an error object {code, message}
  } cases[] = {
      {{ToHex(hash)}, stored},
      {{ToHex(hash), "basic"}, stored},
      {{ToHex(hash), ""}, stored},
      {{ToHex(hash), 7}, stored},
      {{ToHex(hash), nullptr}, stored},
      {{ToHex(hash), "Basic"},
       {{"code", -32602}, {"message", "only 'basic' filter type supported"}}},
      {{ToHex(hash), "extended"},
       {{"code", -32602}, {"message", "only 'basic' filter type supported"}}},
      {Json::array(), {{"code", -32602}, {"message", "missing block hash"}}},
      {{7}, {{"code", -32602}, {"message", "block hash must be a string"}}},
      {{"zz"}, {{"code", -32602}, {"message", "invalid block hash"}}},
      {{ToHex(hash).substr(2)}, {{"code", -32602}, {"message", "invalid block hash"}}},
      {{std::string(64, '0')},
       {{"code", -32602},
        {"message",
         "block not found: get block header " + std::string(64, '0') + ": key not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Json reply = h.client().Call("getblockfilter", c.params);
    // The field want serves both outcomes: an object with a code is compared with the error, any
    // other with the result.
    EXPECT_EQ(c.want.contains("code") ? reply["error"] : reply["result"], c.want) << reply.dump();
  }
  // The hash is echoed as given.
  EXPECT_EQ(h.Result("getblockfilter", {Upper(ToHex(hash))})["blockhash"], Upper(ToHex(hash)));

  // A side-chain block has no stored filter: one is built from its outputs alone, without header.
  Block side = tc.BuildBlock({}, &genesis);
  (void)tc.chain().ProcessBlock(side);
  // Confirms the setup: the block is stored and its filter is not, so the answer below has to be
  // built on request.
  ASSERT_TRUE(tc.db().Has(storage::keys::Block(side.Header.Hash())).value());
  ASSERT_FALSE(tc.db().Has(storage::keys::Filter(side.Header.Hash())).value());
  EXPECT_EQ(h.Result("getblockfilter", {ToHex(side.Header.Hash())}),
            Json({{"filter", ToHex(chain::BuildBlockFilter(side, {}))},
                  {"blockhash", ToHex(side.Header.Hash())}}));
}

// getcfheaders and getcfcheckpt over a chain of 2500 blocks, built once for the suite.
class FilterHeaderChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = new RpcHarness();
    // 2500 blocks are more than one batch of 2000 headers and pass the checkpoints at 1000 and
    // 2000.
    harness_->tc().AddBlocks(2500);
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  // Usable between the suite's set-up and tear-down. The tests share this chain and only query it,
  // so their order does not matter.
  static RpcHarness& h() { return *harness_; }
  static std::string HashAt(uint64_t height) {
    return ToHex(h().chain().GetBlockHashAtHeight(height).value());
  }
  static std::string HeaderAt(uint64_t height) {
    return ToHex(
        h().chain().GetFilterHeader(h().chain().GetBlockHashAtHeight(height).value()).value());
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline RpcHarness* harness_ = nullptr;
};

TEST_F(FilterHeaderChainTest, HeadersUpToTheBatchLimit) {
  // Both ends are included, so 0 to 1999 is 2000 headers, exactly the limit.
  Json all = h().Result("getcfheaders", {0, HashAt(1999)});
  EXPECT_EQ(all["filter_type"], "basic");
  EXPECT_EQ(all["stop_hash"], HashAt(1999));
  // Genesis has no predecessor, and zeros stand in for its header.
  EXPECT_EQ(all["previous_header"], std::string(64, '0'));
  ASSERT_EQ(all["headers"].size(), 2000u);
  for (uint64_t height : {0, 1, 1000, 1999}) EXPECT_EQ(all["headers"][height], HeaderAt(height));

  // The start height may be a decimal string, and the stop hash comes back in the caller's
  // capitals. From 501 to 2500 is again 2000 headers, with the header of 500 as the previous one.
  Json later = h().Result("getcfheaders", {"501", Upper(HashAt(2500))});
  EXPECT_EQ(later["stop_hash"], Upper(HashAt(2500)));
  EXPECT_EQ(later["previous_header"], HeaderAt(500));
  ASSERT_EQ(later["headers"].size(), 2000u);
  EXPECT_EQ(later["headers"][0], HeaderAt(501));
  EXPECT_EQ(later["headers"][1999], HeaderAt(2500));

  Json one = h().Result("getcfheaders", {7, HashAt(7)});
  EXPECT_EQ(one["headers"], Json::array({HeaderAt(7)}));

  // From 0 to 2000 is 2001 headers, one too many.
  EXPECT_EQ(h().Error("getcfheaders", {0, HashAt(2000)}),
            (RpcError{-32602, "batch limit 2000 exceeded"}));
  // A start of -1 is refused as lying above the stop height, as it would after conversion to an
  // unsigned 64-bit number, and not as a negative value.
  EXPECT_EQ(h().Error("getcfheaders", {-1, HashAt(2000)}),
            (RpcError{-32602, "startHeight > stop height"}));
}

TEST_F(FilterHeaderChainTest, CheckpointsEveryThousandBlocks) {
  EXPECT_EQ(h().Result("getcfcheckpt", {HashAt(2500)}),
            Json({{"filter_type", "basic"},
                  {"stop_hash", HashAt(2500)},
                  {"filter_headers", Json::array({HeaderAt(1000), HeaderAt(2000)})}}));
  // A stop height that is itself a multiple of 1000 is included, which gives 1000 and 2000. Below
  // 1000 the list is empty, so genesis is not a checkpoint.
  EXPECT_EQ(h().Result("getcfcheckpt", {HashAt(2000)})["filter_headers"].size(), 2u);
  EXPECT_EQ(h().Result("getcfcheckpt", {HashAt(999)})["filter_headers"], Json::array());
}

TEST(FilterHeaderMethodsTest, ParameterErrors) {
  RpcHarness h;
  h.tc().AddBlocks(3);
  const std::string tip = ToHex(h.chain().BestHash());
  // A well-formed 32-byte hash that belongs to no block: it parses and then fails in the lookup,
  // unlike "zz" or the tip's hash with a byte missing.
  const std::string unknown = std::string(64, 'a');
  const std::string not_found = "unknown stopHash: get block header " + unknown + ": key not found";
  const struct {
    const char* method;
    // The chain ends at height 3, so a start of 4 with the tip as stop is the smallest start that
    // is too high.
    Json params;
    RpcError want;
  } cases[] = {
      {"getcfheaders", Json::array(), {-32602, "getcfheaders: need startHeight, stopHash"}},
      {"getcfheaders", {0}, {-32602, "getcfheaders: need startHeight, stopHash"}},
      {"getcfheaders", {true, tip}, {-32602, "startHeight: cannot convert bool to uint64"}},
      {"getcfheaders", {0, 5}, {-32602, "stopHash must be string"}},
      {"getcfheaders", {0, "zz"}, {-32602, "bad stopHash"}},
      {"getcfheaders", {0, tip.substr(2)}, {-32602, "bad stopHash"}},
      {"getcfheaders", {0, unknown}, {-32602, not_found}},
      {"getcfheaders", {4, tip}, {-32602, "startHeight > stop height"}},
      {"getcfcheckpt", Json::array(), {-32602, "getcfcheckpt: need stopHash"}},
      {"getcfcheckpt", {5}, {-32602, "stopHash must be string"}},
      {"getcfcheckpt", {"zz"}, {-32602, "bad stopHash"}},
      {"getcfcheckpt", {unknown}, {-32602, not_found}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + c.params.dump());
    EXPECT_EQ(h.Error(c.method, c.params), c.want);
  }
}

// Gaps in the stores: a missing filter header shows as "", a missing height entry fails.
TEST(FilterHeaderMethodsTest, MissingEntries) {
  RpcHarness h;
  h.tc().AddBlocks(4);
  storage::DB& db = h.tc().db();
  const std::string tip = ToHex(h.chain().BestHash());
  const Hash at2 = h.chain().GetBlockHashAtHeight(2).value();
  // Removes the entry directly from the database, behind the chain's back, while block 2 and its
  // height entry stay in place.
  ASSERT_TRUE(db.Delete(storage::keys::FilterHeader(at2)).has_value());
  Json got = h.Result("getcfheaders", {2, tip});
  // The gap keeps its place, so heights 2, 3 and 4 are still at positions 0, 1 and 2; leaving it
  // out would shift the later headers to wrong heights.
  EXPECT_EQ(got["headers"][0], "");
  EXPECT_EQ(got["headers"].size(), 3u);
  // Height 2's header is the previous one for a start at 3: zeros when it cannot be read.
  EXPECT_EQ(h.Result("getcfheaders", {3, tip})["previous_header"], std::string(64, '0'));

  // Height 3 is needed in two roles: as a member of the range that starts at 1, and as the
  // predecessor of a start at 4. The prefix of the message tells which of the two reads failed.
  ASSERT_TRUE(db.Delete(storage::keys::Height(3)).has_value());
  EXPECT_EQ(h.Error("getcfheaders", {1, tip}),
            (RpcError{-32603, "hash at 3: get block hash at height 3: key not found"}));
  EXPECT_EQ(h.Error("getcfheaders", {4, tip}),
            (RpcError{-32603, "walk prev: get block hash at height 3: key not found"}));
}

TEST(SnapshotMethodsTest, DumpedByOneNodeLoadedByAnother) {
  RpcHarness source;
  source.tc().AddBlocks(5);
  Json dump = source.Result("dumpsnapshot");
  const Bytes bytes = util::FromHex(dump["snapshot_hex"].get<std::string>()).value();
  auto snap = chain::DeserializeSnapshot(bytes);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(dump["height"], 5);
  EXPECT_EQ(dump["blockhash"], ToHex(source.chain().BestHash()));
  // The hash is a single SHA-256 over the snapshot's bytes, not over their hex text.
  EXPECT_EQ(dump["hash"], ToHex(crypto::SHA256(bytes)));
  EXPECT_EQ(dump["utxo_count"], snap->UTXOs.size());
  EXPECT_EQ(snap->UTXOs, source.chain().BuildSnapshot().value().UTXOs);

  RpcHarness target;
  const std::string miner = Address(MinerHash(source.tc()));
  // The balances have to differ before the load, or their equality afterwards would prove nothing.
  ASSERT_NE(target.Result("getaddressbalance", {miner}),
            source.Result("getaddressbalance", {miner}));
  // The second round repeats the load over outputs that are already there. It must give the same
  // reply, and the balance compared afterwards shows that nothing was counted twice.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(target.Result("loadsnapshot", {dump["snapshot_hex"]}),
              Json({{"loaded", dump["utxo_count"]}, {"height", 5}, {"hash", dump["hash"]}}));
  }
  EXPECT_EQ(target.Result("getaddressbalance", {miner}),
            source.Result("getaddressbalance", {miner}));
  // The same outputs; the target's tip is still its genesis, so none counts as confirmed there.
  Json loaded = target.Result("getaddressutxos", {miner});
  Json original = source.Result("getaddressutxos", {miner});
  ASSERT_EQ(loaded.size(), original.size());
  // The outputs come from heights 1 to 5 while the target's tip is 0, where tip - height + 1 is 0
  // or less; the reply has 0. The source's own counts are overwritten with 0 so that the remaining
  // fields can be compared in one step.
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i]["confirmations"], 0);
    original[i]["confirmations"] = 0;
  }
  EXPECT_EQ(loaded, original);
  EXPECT_EQ(target.chain().BestHeight(), 0u);  // loading moves no tip

  EXPECT_EQ(target.Error("loadsnapshot"), (RpcError{-32602, "missing snapshot hex"}));
  EXPECT_EQ(target.Error("loadsnapshot", {5}), (RpcError{-32602, "snapshot must be a hex string"}));
  EXPECT_EQ(target.Error("loadsnapshot", {"abc"}),
            (RpcError{-32602, "bad hex: odd length hex string"}));
  // One valid byte of hex gets past the checks for presence, type and hex digits and fails in the
  // snapshot parser.
  EXPECT_EQ(target.Error("loadsnapshot", {"00"}),
            (RpcError{-32602, "parse snapshot: snapshot: header too short (1 bytes)"}));
}

// While changes wait in the UTXO set's cache, the address lookups and the snapshots answer from the
// tip's set, as a node that writes every change at once does; and a snapshot loaded meanwhile
// (some of whose outputs were spent since, in memory only) is there whole afterwards.
TEST(SnapshotMethodsTest, AnswersDoNotDependOnTheCoinsCache) {
  const CoinsScenario& s = CoinsScenarioBlocks();
  HarnessSetup no_cache;
  // With a cache size of zero this node serves as the reference; the other keeps the default size.
  no_cache.coinsCacheBytes = 0;
  RpcHarness uncached(no_cache);
  RpcHarness cached;
  auto same = [&](const std::string& method, Json params) {
    EXPECT_EQ(cached.Result(method, params), uncached.Result(method, params)) << method;
  };
  auto same_addresses = [&] {
    for (const Hash20& payee : s.payees) {
      same("getaddressutxos", {Address(payee)});
      same("getaddressbalance", {Address(payee)});
    }
  };
  Json early;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    for (RpcHarness* h : {&uncached, &cached}) {
      auto st = h->chain().ProcessBlock(s.blocks[i]);
      // The scenario supplies the expected outcome for each block, "ok" or an error message, so it
      // can include blocks that are refused.
      ASSERT_EQ(st ? "ok" : st.error().message(), s.answers[i]);
    }
    const bool turn = i == s.siblingWins || i == s.forkWins;
    // From firstSpends on, the nodes are compared at multiples of 8 and at the two turns; index 9,
    // for example, is processed but not compared unless it is a turn.
    if (i < s.firstSpends || (i % 8 != 0 && !turn)) continue;
    // Makes sure that the cached node really holds entries in memory; with an empty cache the two
    // nodes would hardly differ and the comparison would show little.
    ASSERT_GT(cached.chain().utxoSet().GetStats().entries, 0u);
    same_addresses();
    if (turn) {
      Json dump = cached.Result("dumpsnapshot");
      EXPECT_EQ(dump, uncached.Result("dumpsnapshot"));
      // Keeps the first dump compared, so that the blocks after it can spend some of its outputs
      // before it is loaded again.
      if (early.is_null()) early = dump;
    }
  }
  const auto loaded =
      chain::DeserializeSnapshot(util::FromHex(early["snapshot_hex"].get<std::string>()).value())
          .value();
  // Checks that the case of interest exists: an output of the early snapshot that the cached
  // node's set no longer has but its database still does, so its spend is in memory alone. If a
  // load wrote to the database and left the cache as it was, that pending spend would go on hiding
  // the output.
  ASSERT_TRUE(std::any_of(loaded.UTXOs.begin(), loaded.UTXOs.end(), [&](const chain::UTXO& u) {
    return !cached.chain().utxoSet().Get({u.TxID, u.Index}) &&
           cached.tc().db().Has(storage::keys::UTXO(u.TxID, u.Index)).value();
  }));
  for (RpcHarness* h : {&uncached, &cached}) {
    EXPECT_EQ(h->Result("loadsnapshot", {early["snapshot_hex"]})["loaded"], early["utxo_count"]);
  }
  same_addresses();
  // Agreement alone would not show that the load worked, since both nodes could lack the same
  // output; the loop below therefore looks up the loaded outputs one by one.
  same("dumpsnapshot", Json::array());
  const auto now =
      chain::DeserializeSnapshot(
          util::FromHex(cached.Result("dumpsnapshot")["snapshot_hex"].get<std::string>()).value())
          .value();
  // The binary search needs the dump to be sorted by txid and then by index.
  auto by_outpoint = [](const chain::UTXO& a, const chain::UTXO& b) {
    return std::tie(a.TxID, a.Index) < std::tie(b.TxID, b.Index);
  };
  for (const chain::UTXO& u : loaded.UTXOs) {
    auto it = std::lower_bound(now.UTXOs.begin(), now.UTXOs.end(), u, by_outpoint);
    // lower_bound may stop at a neighbouring output, hence the comparison of the whole record.
    // Outputs beyond those of the early snapshot are allowed.
    EXPECT_TRUE(it != now.UTXOs.end() && *it == u) << ToHex(u.TxID) << ":" << u.Index;
  }
}

}  // namespace
}  // namespace dvnt::testing
