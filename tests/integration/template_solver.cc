/*
 * Turns a getblocktemplate answer into a mined block. The coinbase is finished first and heads the
 * list, the template's transactions follow in their given order, and the header comes last, since
 * its merkle root covers them all and the nonce search needs every other field set.
 */
#include "integration/template_solver.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "consensus/pow.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "primitives/script.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

Bytes HexBytes(const rpc::Json& text) { return util::FromHex(text.get<std::string>()).value(); }

}  // namespace

primitives::Block SolveTemplate(const rpc::Json& tmpl, const chain::ChainParams& params,
                                const std::vector<primitives::TxOutput>& extra) {
  const uint64_t height = tmpl["height"].get<uint64_t>();
  const int64_t value = tmpl["coinbasevalue"].get<int64_t>();
  const Bytes admin = params.AdminScript();
  const Bytes pay_to = primitives::P2PKHScript(Hash20{0x42});
  // The fee comes out of the miner's share, so the two outputs still sum to coinbasevalue: 5000
  // with a fee of 500 pays 4500 and 500.
  primitives::Transaction coinbase = primitives::NewCoinbaseTx(
      height, value - (admin.empty() ? 0 : params.AdminFeeAtoms), pay_to, 1);
  coinbase.Outputs.insert(coinbase.Outputs.end(), extra.begin(), extra.end());
  if (!admin.empty()) coinbase.Outputs.push_back({params.AdminFeeAtoms, admin});
  coinbase.Outputs.push_back({0, HexBytes(tmpl["default_witness_commitment"])});
  primitives::Block block;
  block.Txs.push_back(std::make_shared<const primitives::Transaction>(std::move(coinbase)));
  for (const auto& entry : tmpl["transactions"]) {
    auto tx = primitives::DeserializeTx(HexBytes(entry["data"])).value();
    block.Txs.push_back(std::make_shared<const primitives::Transaction>(std::move(tx.Tx)));
  }
  block.Header.Version = tmpl["version"].get<uint32_t>();
  block.Header.PreviousHash = ToArray<32>(HexBytes(tmpl["previousblockhash"]).data());
  block.Header.MerkleRoot = primitives::CalcMerkleRoot(block.Txs);
  // A clock behind the chain must not give too early a block: curtime 100 with mintime 105 yields
  // 105.
  block.Header.Timestamp = std::max(tmpl["curtime"].get<int64_t>(), tmpl["mintime"].get<int64_t>());
  block.Header.Bits =
      static_cast<uint32_t>(std::stoul(tmpl["bits"].get<std::string>(), nullptr, 16));
  block.Header.Height = height;
  std::stop_source never;
  // EXPECT, as ASSERT cannot be used in a function returning a value; on failure the unsolved
  // block is still returned.
  EXPECT_TRUE(consensus::MineBlock(never.get_token(), block.Header));
  return block;
}

}  // namespace dvnt::testing
