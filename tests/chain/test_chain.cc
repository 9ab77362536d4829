/*
 * Grows a real chain in a temporary store from blocks that carry true merkle roots, commitments
 * and proof of work. BuildBlock lays out the header and coinbase on a parent, lets the caller bend
 * them, and passes the block to Finish; AddBlock then hands it to ProcessBlock. One fixed miner
 * key ties the helpers together: coinbases pay its script, and Spend signs for outputs that pay
 * that script.
 */
#include "test_chain.h"

#include <gtest/gtest.h>

#include <atomic>

#include "chain/sighash.h"
#include "chain/validation.h"
#include "consensus/pow.h"
#include "crypto/hash.h"
#include "primitives/coinbase.h"
#include "primitives/merkle.h"
#include "primitives/script.h"

namespace dvnt::testing {

using primitives::Block;
using primitives::BlockHeader;
using primitives::Transaction;
using primitives::TxRef;

namespace {

// The size itself serves as the push opcode, which script allows for 1 to 75 bytes; longer data
// would need a separate length opcode.
Bytes Push(ByteView data) {
  Bytes out{static_cast<uint8_t>(data.size())};
  Append(out, data);
  return out;
}

}  // namespace

TestChain::TestChain(chain::ChainParams params,
                     std::unique_ptr<storage::DB> (*wrap)(std::unique_ptr<storage::DB>),
                     size_t coinsCacheBytes)
    : dir_("chain"), params_(std::move(params)) {
  auto db = storage::OpenStore(dir_.str());
  if (!db) throw std::runtime_error(db.error().message());
  db_ = wrap ? wrap(std::move(*db)) : std::move(*db);
  auto chain = chain::Blockchain::NewBlockchain(params_, *db_, coinsCacheBytes);
  if (!chain) throw std::runtime_error(chain.error().message());
  chain_ = std::move(*chain);
  // The key is fixed, so coins paying one instance's miner script can be signed for by another.
  crypto::PrivateKey priv{};
  priv[31] = 0x2a;
  miner_.PrivKey = priv;
  miner_.PubKey = crypto::PubKeyFromPrivKey(priv).value();
}

TestChain::~TestChain() {
  // The chain works on the store and writes its cache out as it goes, so the store has to close
  // second.
  chain_.reset();
  if (db_) (void)db_->Close();
}

Status TestChain::Reopen(size_t coinsCacheBytes) {
  // Reset first: assigning over a live chain would destroy it, and write its cache, only after the
  // new one had read the store.
  chain_.reset();
  auto chain = chain::Blockchain::NewBlockchain(params_, *db_, coinsCacheBytes);
  if (!chain) return Fail(chain.error());
  chain_ = std::move(*chain);
  return {};
}

Bytes TestChain::minerScript() const {
  return primitives::P2PKHScript(crypto::Hash160(miner_.PubKey));
}

void TestChain::Mine(BlockHeader& header) {
  std::stop_source never;
  if (!consensus::MineBlock(never.get_token(), header)) throw std::runtime_error("mining failed");
}

void TestChain::Finish(Block& block) {
  // Each step feeds the next: the commitment changes the coinbase's id, the id changes the merkle
  // root, and the root changes the header to be mined.
  auto& coinbase = block.Txs.front();
  if (primitives::ExtractWitnessCommitment(coinbase)) {
    Transaction cb = *coinbase;
    Bytes script =
        primitives::BuildWitnessCommitmentScript(primitives::ComputeWitnessCommitment(block.Txs));
    for (auto& out : cb.Outputs) {
      // Matches OP_RETURN (0x6a) followed by a 36-byte push (0x24): 2 + 36 = 38 bytes.
      if (out.ScriptPubKey.size() >= 38 && out.ScriptPubKey[0] == 0x6a &&
          out.ScriptPubKey[1] == 0x24) {
        out.ScriptPubKey = script;
      }
    }
    coinbase = std::make_shared<const Transaction>(std::move(cb));
  }
  block.Header.MerkleRoot = primitives::CalcMerkleRoot(block.Txs);
  Mine(block.Header);
}

Block TestChain::BuildBlock(std::vector<TxRef> txs, const BlockHeader* parent,
                            const std::function<void(Block&)>& tweak) {
  BlockHeader tip = parent ? *parent : chain_->BestHeader();
  Block block;
  block.Header.Version = 1;
  block.Header.PreviousHash = tip.Hash();
  block.Header.Height = tip.Height + 1;
  block.Header.Timestamp = tip.Timestamp + 2 * params_.BlockTime + 1;
  block.Header.Bits =
      chain_->calcExpectedBits(block.Header.Height, &tip, block.Header.Timestamp).value();

  Bytes admin = params_.AdminScript();
  // The fees of txs stay unclaimed. With a subsidy of 5000000000 and an administration fee of 10,
  // the miner gets 4999999990.
  int64_t reward = chain::BlockSubsidy(block.Header.Height, params_) -
                   (admin.empty() ? 0 : params_.AdminFeeAtoms);
  Transaction coinbase =
      primitives::NewCoinbaseTx(block.Header.Height, reward, minerScript(), extraNonce_++);
  if (!admin.empty()) coinbase.Outputs.push_back({params_.AdminFeeAtoms, admin});
  // A placeholder over a zero hash, kept as the last output; Finish finds it by its shape and
  // fills in the real value.
  coinbase.Outputs.push_back({0, primitives::BuildWitnessCommitmentScript(Hash{})});
  block.Txs.push_back(std::make_shared<const Transaction>(std::move(coinbase)));
  for (auto& tx : txs) block.Txs.push_back(std::move(tx));
  if (tweak) tweak(block);
  Finish(block);
  return block;
}

Block TestChain::AddBlock(std::vector<TxRef> txs) {
  Block block = BuildBlock(std::move(txs));
  auto st = chain_->ProcessBlock(block);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return block;
}

Block TestChain::AddBlocks(int n) {
  Block last;
  for (int i = 0; i < n; ++i) last = AddBlock();
  return last;
}

Coin TestChain::CoinbaseCoin(const Block& block) {
  const auto& cb = block.Txs.front();
  return {{cb->TxID(), 0}, cb->Outputs[0]};
}

TxRef TestChain::Spend(const std::vector<Coin>& coins, std::vector<primitives::TxOutput> outputs,
                       uint32_t version, std::optional<uint32_t> net, uint32_t sequence) const {
  Transaction tx;
  tx.Version = version;
  for (const auto& c : coins) tx.Inputs.push_back({c.outPoint, {}, sequence, {}});
  tx.Outputs = std::move(outputs);
  Bytes admin = params_.AdminScript();
  if (!admin.empty()) tx.Outputs.push_back({params_.AdminFeeAtoms, admin});
  // Signing waits until the last output is in place, since the signatures cover the outputs.
  for (size_t i = 0; i < coins.size(); ++i) {
    Hash sighash =
        chain::CalcSigHash(tx, i, coins[i].output.ScriptPubKey, net.value_or(params_.Net));
    Bytes sig = crypto::Sign(miner_.PrivKey, sighash).value();
    sig.push_back(0x01);
    Bytes script_sig = Push(sig);
    Append(script_sig, Push(miner_.PubKey));
    tx.Inputs[i].ScriptSig = std::move(script_sig);
  }
  return std::make_shared<const Transaction>(std::move(tx));
}

}  // namespace dvnt::testing
